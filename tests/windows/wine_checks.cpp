// Runs the x86_64 Windows build under wine against the stand-in FreeImage.dll:
// the program's command line as the C run-time splits it, and brellum.dll
// loaded by a host and called by name and by ordinal. Expects splitlayers.exe,
// brellum.dll and FreeImage.dll (the stand-in) beside itself.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brellum.h"
#include "tiny_tiff.h"

namespace {

// Running tallies for the whole run: main prints both at the end and exits 1 if any check failed.
int passed = 0, failed = 0;

// Each check prints one line, "ok - what" or "FAIL - what: detail", with the colon left out when
// there is no detail, and counts toward the totals.
void expect(bool ok, const std::string &what, const std::string &detail = {}) {
  if (ok) {
    ++passed;
    std::printf("ok - %s\n", what.c_str());
  } else {
    ++failed;
    std::printf("FAIL - %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
}

std::string folder_of_this_program() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\'));
}

// A missing or unreadable file reads as the empty string, so the checks cannot tell it from an
// empty file.
std::string read(const std::string &path) {
  std::string text;
  if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Does nothing if the file cannot be opened, so a setup step that fails only shows up later in the
// checks.
void write(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Files under `folder`, as paths relative to it.
void list(const std::string &folder, const std::string &prefix, std::set<std::string> &out) {
  // Recurses into subfolders, building names with `prefix`, so a page in sub comes out as
  // "sub\page.tif", the same form the cases use for their expected files.
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      list(folder + "\\" + name, prefix + name + "\\", out);
    else
      out.insert(prefix + name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

// Gives a sorted set, so two listings compare equal whatever order FindNextFileA returned.
std::set<std::string> files_in(const std::string &folder) {
  std::set<std::string> out;
  list(folder, "", out);
  return out;
}

// Bytes outside ASCII as \xNN, so that the log stays plain text.
std::string ascii(const std::string &text) {
  // For example the bytes e9 74 e9 come out as \xe9t\xe9; bytes below 0x80 are copied as they are.
  std::string shown;
  for (const char ch : text) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(ch));
    shown += static_cast<unsigned char>(ch) < 0x80 ? std::string(1, ch) : std::string(hex);
  }
  return shown;
}

// For example {"a", "b"} is shown as "{a, b}"; an empty set is "{}".
std::string joined(const std::set<std::string> &names) {
  std::string text;
  for (const auto &name : names) text += (text.empty() ? "" : ", ") + ascii(name);
  return "{" + text + "}";
}

// The "load" lines of the stand-in's log: what reached FreeImage's loaders.
std::vector<std::string> loads(const std::string &folder) {
  std::vector<std::string> paths;
  const std::string log = read(folder + "\\freeimage.log");
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    if (line.rfind("load", 0) == 0) paths.push_back(line);
    // A last line without a newline is still taken, because npos ends the loop at the log's size.
    start = end == std::string::npos ? log.size() : end + 1;
  }
  return paths;
}

// Each item goes in brackets so that empty items and boundaries stay visible; no items gives
// "(none)".
std::string lines(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items) text += "[" + ascii(item) + "]";
  return text.empty() ? "(none)" : text;
}

// What the stand-in writes for the layers of its fixed 4 x 2 page: the text
// layer at 1 bit with the Group 4 flag, the picture layer with the zero
// pixels whitened. Rows bottom first, padded to 4 bytes.
const std::string text_layer = "bpp 1 size 4x2 flags 8192\n90000000\n70000000\n";
const std::string picture_layer = "bpp 8 size 4x2 flags 0\n82ffff28\nffc85aff\n";

const tiny_tiff::Page page_8_bit{4, 2, 8, 1, 0, 0x80};
// What the stand-in logs when it read all of that page through a handle: the
// page is opened once, by the core, and no path reaches FreeImage.
const std::string whole_page_by_handle =
    "load-from-handle " + std::to_string(tiny_tiff::write({page_8_bit}).bytes.size()) + " bytes";

// The single-page file from tiny_tiff is written as it is, with no check that the write succeeded.
void make_page(const std::string &path, const tiny_tiff::Page &page = page_8_bit) {
  write(path, tiny_tiff::write({page}).bytes);
}

// Depth first: files and subfolders go before RemoveDirectoryA, which only removes an empty
// folder.
void remove_tree(const std::string &folder) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        remove_tree(path);
      else
        DeleteFileA(path.c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
}

// A status of 9999 stays in place only when the process could not be started, and no case expects
// it.
struct Run {
  DWORD status = 9999;
  std::string output;  // standard output and standard error together
  // The output as the program wrote it, before the C run-time's text mode
  // turned each line end into CR LF.
  std::string as_written() const {
    std::string text;
    for (const char ch : output)
      if (ch != '\r') text += ch;
    return text;
  }
};

// Starts the program with `arguments` after its quoted name, as a shell or
// Explorer would, and waits. With `handles`, its standard output and error go
// to a file; without, it has none, as when started from Explorer.
Run run(const std::string &exe, const std::string &arguments, const std::string &folder,
        bool handles = true) {
  // The program's name is quoted, as a shell would do, so only `arguments` is left for the
  // run-time's splitting rules to act on.
  Run result;
  std::string command = "\"" + exe + "\"" + (arguments.empty() ? "" : " " + arguments);
  // The output file sits in scratch, one level above the case folder, so it never shows up in that
  // folder's file listing.
  const std::string output_path = folder + "\\..\\output.txt";
  // The handle must be inheritable, and CreateProcessA below is told to inherit handles, or the
  // child could not write to it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = INVALID_HANDLE_VALUE;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (handles) {
    output = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    // No standard input: the program is expected never to read from it.
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  PROCESS_INFORMATION process{};
  // Without handles, DETACHED_PROCESS starts it with no console at all, which is the Explorer-like
  // case that the last checks of command_line_cases cover.
  if (!CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, handles ? TRUE : FALSE,
                      handles ? 0 : DETACHED_PROCESS, nullptr, folder.c_str(), &startup,
                      &process)) {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    return result;
  }
  // Waits at most a minute; a program still running then reports STILL_ACTIVE (259) as its status.
  WaitForSingleObject(process.hProcess, 60000);
  GetExitCodeProcess(process.hProcess, &result.status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (output != INVALID_HANDLE_VALUE) {
    // The write handle is closed before the file is read back and deleted, so the next run can
    // recreate it.
    CloseHandle(output);
    result.output = read(output_path);
    DeleteFileA(output_path.c_str());
  }
  return result;
}

// One command-line case: the files setup creates in an empty folder, the exit status expected, and
// the files written relative to that folder with their exact contents.
struct Case {
  const char *name;
  const char *arguments;  // the command line after the program's name
  std::function<void(const std::string &)> setup;
  DWORD status;
  std::map<std::string, std::string> written;  // path -> content
  int loads;                                   // pages FreeImage read through a handle
  bool quiet;                                  // prints nothing
};

void command_line_cases(const std::string &exe, const std::string &scratch) {
  // Setup steps shared by several cases; each one receives that case's own folder.
  const auto page = [](const std::string &dir) { make_page(dir + "\\page.tif"); };
  const auto two_pages = [](const std::string &dir) {
    make_page(dir + "\\page.tif");
    make_page(dir + "\\other.tif");
  };
  const auto spaced = [](const std::string &dir) { make_page(dir + "\\my page.tif"); };
  const auto folders = [](const std::string &dir) {
    for (const char *name : {"\\sub", "\\txt_sub", "\\pic_sub"})
      CreateDirectoryA((dir + name).c_str(), nullptr);
    make_page(dir + "\\sub\\page.tif");
  };
  const std::string txt = "txt_page.tif", pic = "pic_page.tif";
  // Status 0 is a split, 1 a page that could not be read or written, and 2 a usage error, as the
  // cases below use them.
  const std::vector<Case> cases = {
      {"one argument", "page.tif", page, 0, {{txt, text_layer}, {pic, picture_layer}}, 1, true},
      {"existing layers are replaced",
       "page.tif",
       [](const std::string &dir) {
         // The old three-byte files must end up holding the new layers, with no extra file next to
         // them.
         make_page(dir + "\\page.tif");
         write(dir + "\\txt_page.tif", {'o', 'l', 'd'});
         write(dir + "\\pic_page.tif", {'o', 'l', 'd'});
       },
       0,
       {{txt, text_layer}, {pic, picture_layer}},
       1,
       true},
      {"a quoted name with spaces is one argument",
       "\"my page.tif\"",
       spaced,
       0,
       {{"txt_my page.tif", text_layer}, {"pic_my page.tif", picture_layer}},
       1,
       true},
      {"a name outside ASCII, in the ANSI code page",
       "\xe9t\xe9.tif",
       [](const std::string &dir) { make_page(dir + "\\\xe9t\xe9.tif"); },
       0,
       {{"txt_\xe9t\xe9.tif", text_layer}, {"pic_\xe9t\xe9.tif", picture_layer}},
       1,
       true},
      {"an unquoted name with spaces is two arguments", "my page.tif", spaced, 2, {}, 0, false},
      {"no argument", "", page, 2, {}, 0, false},
      {"\"\" is an empty argument, which counts", "\"\"", page, 1, {}, 0, false},
      {"\"\" and a name are two arguments", "\"\" page.tif", page, 2, {}, 0, false},
      {"two names are two arguments", "page.tif page.tif", page, 2, {}, 0, false},
      {"quotes inside a word are removed",
       "pa\"ge.t\"if",
       page,
       0,
       {{txt, text_layer}, {pic, picture_layer}},
       1,
       true},
      {"wildcards are not expanded", "*.tif", two_pages, 1, {}, 0, false},
      {"the prefixes go in front of the folder",
       "sub\\page.tif",
       folders,
       0,
       {{"txt_sub\\page.tif", text_layer}, {"pic_sub\\page.tif", picture_layer}},
       1,
       true},
      {"a quoted folder name is one argument",
       "\"sub\\page.tif\"",
       folders,
       0,
       {{"txt_sub\\page.tif", text_layer}, {"pic_sub\\page.tif", picture_layer}},
       1,
       true},
      {"without the prefixed folders nothing is written",
       "sub\\page.tif",
       [](const std::string &dir) {
         // Unlike `folders`, txt_sub and pic_sub are not created, so the page is read once but
         // neither layer has anywhere to go.
         CreateDirectoryA((dir + "\\sub").c_str(), nullptr);
         make_page(dir + "\\sub\\page.tif");
       },
       1,
       {},
       1,
       false},
      {"a 1-bit text layer given back is left alone",
       "txt_page.tif",
       [](const std::string &dir) {
         // A page whose name already carries the txt_ prefix: the expected status is 0, with
         // nothing written and nothing loaded.
         make_page(dir + "\\txt_page.tif", {4, 2, 1, 1, 0, 0});
       },
       0,
       {},
       0,
       false},
      {"a page cut short is refused before FreeImage sees it",
       "page.tif",
       [](const std::string &dir) {
         // Dropping the last byte leaves the final strip short, which the core must detect before
         // handing the page to FreeImage.
         tiny_tiff::File file = tiny_tiff::write({page_8_bit});
         file.bytes.pop_back();
         write(dir + "\\page.tif", file.bytes);
       },
       1,
       {},
       0,
       false},
      {"a missing page", "page.tif", [](const std::string &) {}, 1, {}, 0, false},
      {"a folder as the page",
       "page.tif",
       [](const std::string &dir) { CreateDirectoryA((dir + "\\page.tif").c_str(), nullptr); },
       1,
       {},
       0,
       false},
      {"a leading .\\ names the page's own folder",
       ".\\page.tif",
       page,
       0,
       {{txt, text_layer}, {pic, picture_layer}},
       1,
       true},
      {"a leading ./ names the page's own folder",
       "./page.tif",
       page,
       0,
       {{txt, text_layer}, {pic, picture_layer}},
       1,
       true},
      {"--help without a file of that name", "--help", page, 0, {}, 0, false},
      {"--version without a file of that name", "--version", page, 0, {}, 0, false},
      {"a page named --help is split",
       "--help",
       [](const std::string &dir) { make_page(dir + "\\--help"); },
       0,
       {{"txt_--help", text_layer}, {"pic_--help", picture_layer}},
       1,
       true},
  };

  // `n` keeps counting into the "said" folders below, so no two runs share a folder.
  int n = 0;
  for (const Case &c : cases) {
    // Each case gets a fresh folder, which is also the child's current folder, so relative
    // arguments and freeimage.log both land there.
    const std::string dir = scratch + "\\case" + std::to_string(++n);
    CreateDirectoryA(dir.c_str(), nullptr);
    c.setup(dir);
    // Taken after setup, so files a case created itself are expected to remain, and only its
    // written paths may be added.
    const std::set<std::string> before = files_in(dir);
    const Run result = run(exe, c.arguments, dir);
    const std::string name = std::string(c.name) + " [" + ascii(c.arguments) + "]";

    expect(result.status == c.status, name + ": exit status",
           std::to_string(result.status) + ", expected " + std::to_string(c.status));
    // A written path that already existed, as in the replacing case, adds nothing to the set, so
    // only its content is checked.
    std::set<std::string> expected_files = before;
    for (const auto &[path, content] : c.written) {
      expected_files.insert(path);
      const std::string got = read(dir + "\\" + path);
      expect(got == content, name + ": " + ascii(path) + " holds its layer", "holds [" + got + "]");
    }
    std::set<std::string> after = files_in(dir);
    after.erase("freeimage.log");
    expect(after == expected_files, name + ": no other file written", joined(after));
    // For example loads = 1 expects exactly one line equal to whole_page_by_handle, and 0 expects
    // an empty list.
    const std::vector<std::string> expected_loads(c.loads, whole_page_by_handle);
    expect(loads(dir) == expected_loads,
           name + (c.loads > 0 ? ": the page reached FreeImage whole, through a handle"
                               : ": nothing reached FreeImage"),
           lines(loads(dir)) + ", expected " + lines(expected_loads));
    if (c.quiet)
      expect(result.output.empty(), name + ": prints nothing", result.output);
    else if (!result.output.empty()) {
      // Continuation lines get a "#   " prefix; the condition at + 1 < size leaves a final newline
      // alone, so "a\nb\n" becomes "a\n#   b\n".
      std::string shown = ascii(result.output);
      for (size_t at = shown.find('\n'); at != std::string::npos && at + 1 < shown.size();
           at = shown.find('\n', at + 1))
        shown.insert(at + 1, "#   ");
      std::printf("# standard error: %s", shown.c_str());
    }
  }

  // What the program says, word for word.
  const std::vector<std::pair<std::string, std::string>> said = {
      {"--help", "usage: splitlayers [--into DIR] PAGE (writes txt_PAGE and pic_PAGE)\n"},
      {"--version", "splitlayers " BRELLUM_PROJECT_VERSION "\n"},
  };
  // Only the start of the output is checked, so further lines after the first are allowed.
  for (const auto &[arguments, first_line] : said) {
    const std::string dir = scratch + "\\said" + std::to_string(++n);
    CreateDirectoryA(dir.c_str(), nullptr);
    const Run result = run(exe, arguments, dir);
    // rfind with position 0 is a prefix test; as_written drops the CRs so the expected "\n"
    // matches.
    expect(result.as_written().rfind(first_line, 0) == 0,
           arguments + ": prints " + ascii(first_line), ascii(result.output));
  }
  {
    const std::string dir = scratch + "\\cut";
    CreateDirectoryA(dir.c_str(), nullptr);
    tiny_tiff::File file = tiny_tiff::write({page_8_bit});
    file.bytes.pop_back();
    write(dir + "\\page.tif", file.bytes);
    const Run result = run(exe, "page.tif", dir);
    // The byte count in the message is the length of the file after the cut, as the core reports
    // it.
    const std::string line =
        "splitlayers: page.tif: cannot read: damaged: strip 1 of 1 is cut "
        "short (the file ends at byte " +
        std::to_string(file.bytes.size()) + ")\n";
    expect(result.as_written() == line, "a page cut short: the reason in the project's words",
           ascii(result.output));
  }

  // Started the way Explorer starts it: no console, no standard handles.
  const std::string dir = scratch + "\\detached";
  CreateDirectoryA(dir.c_str(), nullptr);
  make_page(dir + "\\page.tif");
  // With no handles the output cannot be captured, so success is judged from the exit status and
  // the two layer files.
  expect(run(exe, "page.tif", dir, false).status == 0 &&
             read(dir + "\\txt_page.tif") == text_layer &&
             read(dir + "\\pic_page.tif") == picture_layer,
         "without console or standard handles: splits");
  // The same folder is reused; "a b" is two arguments and must still give the usage status without
  // a console to print to.
  expect(run(exe, "a b", dir, false).status == 2,
         "without console or standard handles: usage status");
}

// Schemes the libtiff inside FreeImage for Windows lacks: refused before
// FreeImage sees the page, which would come back as all zeros, with the words
// Linux uses for a scheme its decoder lacks.
void compression_cases(const std::string &exe, const std::string &scratch) {
  // Values of the TIFF compression tag paired with the name the program must print for each; two
  // values both map to JPEG XL.
  const std::vector<std::pair<std::uint16_t, std::string>> schemes = {
      {34925, "LZMA"}, {50000, "ZSTD"},    {50001, "WebP"},
      {34887, "LERC"}, {50002, "JPEG XL"}, {52546, "JPEG XL"},
  };
  int n = 0;
  // Captures `n` by reference, so these folders and the ones made by the loop of known schemes
  // below are numbered from the same count.
  const auto check = [&](std::uint16_t scheme, const std::string &reason) {
    const std::string dir = scratch + "\\scheme" + std::to_string(++n);
    CreateDirectoryA(dir.c_str(), nullptr);
    tiny_tiff::Page page = page_8_bit;
    page.compression = scheme;
    make_page(dir + "\\page.tif", page);
    const Run result = run(exe, "page.tif", dir);
    const std::string name = "compression " + std::to_string(scheme);
    expect(result.status == 1, name + ": exit status", std::to_string(result.status));
    // The whole output must be exactly this one line, with nothing else around it.
    expect(result.as_written() == "splitlayers: page.tif: cannot read: " + reason + "\n",
           name + ": says why", ascii(result.output));
    std::set<std::string> after = files_in(dir);
    after.erase("freeimage.log");
    expect(after == std::set<std::string>{"page.tif"}, name + ": nothing written", joined(after));
    expect(loads(dir).empty(), name + ": nothing reached FreeImage", lines(loads(dir)));
  };
  for (const auto &[scheme, label] : schemes)
    check(scheme, "compressed with " + label + ", which this build cannot decode");
  for (const std::uint16_t unknown : {9, 12345, 65535})
    check(unknown, "compressed with scheme " + std::to_string(unknown) +
                       ", which this build does not know and cannot decode");
  // The schemes it has still reach FreeImage.
  for (const std::uint16_t known : {1, 5, 8, 32773}) {
    // These are none, LZW, Deflate and PackBits; only the fact that FreeImage received the page is
    // checked, not the result.
    const std::string dir = scratch + "\\scheme" + std::to_string(++n);
    CreateDirectoryA(dir.c_str(), nullptr);
    tiny_tiff::Page page = page_8_bit;
    page.compression = known;
    make_page(dir + "\\page.tif", page);
    run(exe, "page.tif", dir);
    expect(loads(dir).size() == 1, "compression " + std::to_string(known) + ": read by FreeImage",
           lines(loads(dir)));
  }
}

// ---- The order in which brellum.dll makes a layer durable, seen through
// its own imports.

struct FileCall {
  // The hooks record each call in order; the checks later look for a move and then search
  // backwards from it for a matching flush.
  std::string what;     // "flush" or "move"
  std::string from;     // the file's name (no folder)
  std::string to;       // move: the target as given
  DWORD flags = 0;      // move: its flags
  long long size = -1;  // flush: the file's size then
};
// Shared by both hooks and cleared just before the call whose order is examined.
std::vector<FileCall> file_calls;

// Flush names come from a final path and move names from the path as given, so both are cut down
// to the bare file name in order to compare them.
std::string name_only(const std::string &path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The imports' original targets, saved by patch_import; the hooks pass every call on to them, so
// the files are really written and moved.
decltype(&FlushFileBuffers) real_flush = nullptr;
decltype(&MoveFileExA) real_move = nullptr;

BOOL WINAPI recorded_flush(HANDLE file) {
  char path[MAX_PATH * 2] = {};
  // With flags 0 this asks for the normalized path with a drive letter; if the buffer is too small
  // the returned length is at least its size, and the name is then taken as empty.
  const DWORD length = GetFinalPathNameByHandleA(file, path, sizeof path, 0);
  LARGE_INTEGER size{};
  // The size is taken at flush time, so "whole" can later be judged against the final file.
  GetFileSizeEx(file, &size);
  file_calls.push_back({"flush",
                        name_only(std::string(path, length < sizeof path ? length : 0)),
                        {},
                        0,
                        size.QuadPart});
  return real_flush(file);
}

BOOL WINAPI recorded_move(LPCSTR from, LPCSTR to, DWORD flags) {
  // Only the source is cut to its name; the target is kept as given, so it matches the target
  // names passed to the layer call.
  file_calls.push_back({"move", name_only(from), to, flags});
  return real_move(from, to, flags);
}

// Points `module`'s import of `name` at `hook`; returns what it pointed at.
void *patch_import(HMODULE module, const char *name, void *hook) {
  // Follows e_lfanew from the DOS header to the NT headers, then walks the import descriptors
  // until the one whose Name is zero.
  auto *base = reinterpret_cast<BYTE *>(module);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto *library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    // OriginalFirstThunk holds the import names and FirstThunk the slots the loader filled in;
    // both are walked in step, so the same index names a slot.
    auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->OriginalFirstThunk);
    auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // Imports made by ordinal have no name to compare, so they are skipped.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto *by_name =
          reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char *>(by_name->Name), name) != 0) continue;
      DWORD old = 0;
      // The slot table may be read-only, so it is made writable for the swap and its old
      // protection is put back afterwards.
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      void *original = reinterpret_cast<void *>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      // Only the first slot with that name is patched; patching again with the saved pointer puts
      // it back, because the name table is never touched.
      return original;
    }
  }
  // A null result means the module does not import that name, which the durability checks treat as
  // a failure.
  return nullptr;
}

template <typename F>
F as(void *address) {
  // Goes through void (*)() for the same reason as as_layer below.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(address));
}

// Each layer is flushed whole before its move, and moved write-through, new
// or replacing; a save that throws leaves no temporary file.
void durability_checks(HMODULE library,
                       void (*layer_call)(const char *, const char *, const char *),
                       const std::string &dir) {
  const std::set<std::string> before = files_in(dir);
  _putenv("BRELLUM_TEST_THROW_IN_SAVE=1");
  layer_call("page.tif", "thrown_t.tif", "thrown_p.tif");
  _putenv("BRELLUM_TEST_THROW_IN_SAVE=");
  std::set<std::string> after = files_in(dir);
  after.erase("freeimage.log");
  std::set<std::string> expected = before;
  expected.erase("freeimage.log");
  // The throw must leave the folder as it was, freeimage.log aside: neither thrown_* target nor
  // any temporary file.
  expect(after == expected, "a save that throws leaves no file behind", joined(after));

  // The hooks are installed only after the throwing call, so file_calls holds nothing but the
  // durable_* call.
  real_flush = as<decltype(&FlushFileBuffers)>(
      patch_import(library, "FlushFileBuffers", reinterpret_cast<void *>(&recorded_flush)));
  real_move = as<decltype(&MoveFileExA)>(
      patch_import(library, "MoveFileExA", reinterpret_cast<void *>(&recorded_move)));
  expect(real_flush != nullptr && real_move != nullptr,
         "brellum.dll imports FlushFileBuffers and MoveFileExA");
  if (real_flush == nullptr || real_move == nullptr) return;

  // An existing picture target makes that move a replacement, while durable_t.tif does not exist
  // yet, so the two moves cover both cases.
  write(dir + "\\durable_p.tif", {'o', 'l', 'd'});
  file_calls.clear();
  layer_call("page.tif", "durable_t.tif", "durable_p.tif");
  for (const auto &target : {std::string("durable_t.tif"), std::string("durable_p.tif")}) {
    const std::string which = target == "durable_t.tif" ? "new" : "replacing";
    std::size_t move = 0;
    // Finds the first move onto the target; a layer that never arrives by MoveFileExA fails here
    // and skips its other checks.
    while (move < file_calls.size() &&
           !(file_calls[move].what == "move" && file_calls[move].to == target))
      ++move;
    expect(move < file_calls.size(), which + " layer: moved onto its name");
    if (move == file_calls.size()) continue;
    expect((file_calls[move].flags & MOVEFILE_WRITE_THROUGH) != 0,
           which + " layer: moved write-through");
    bool flushed = false;
    // A matching flush must come before the move, be of the same file name, and at the final
    // target's size, so a flush made before the file was fully written does not count.
    for (std::size_t i = 0; i < move; ++i)
      flushed = flushed ||
                (file_calls[i].what == "flush" && file_calls[i].from == file_calls[move].from &&
                 file_calls[i].size == static_cast<long long>(read(dir + "\\" + target).size()));
    expect(flushed, which + " layer: flushed whole before its move");
  }

  // Restored before the library is unloaded, so the hooks are not called again later.
  patch_import(library, "FlushFileBuffers", reinterpret_cast<void *>(real_flush));
  patch_import(library, "MoveFileExA", reinterpret_cast<void *>(real_move));
}

void library_checks(const std::string &folder, const std::string &scratch) {
  const std::string dir = scratch + "\\host";
  CreateDirectoryA(dir.c_str(), nullptr);
  // Relative paths given to `layer` also resolve from here, which is why the sources and targets
  // below are relative.
  SetCurrentDirectoryA(dir.c_str());  // the stand-in logs to the current folder
  for (const char *name : {"\\in", "\\texts", "\\pictures"})
    CreateDirectoryA((dir + name).c_str(), nullptr);
  // A source whose name has a space, inside a subfolder, passed as one C string with no quoting
  // involved.
  make_page(dir + "\\in\\page one.tif");
  make_page(dir + "\\page.tif");
  const std::set<std::string> before = files_in(dir);

  const HMODULE library = LoadLibraryA((folder + "\\brellum.dll").c_str());
  expect(library != nullptr, "brellum.dll loads");
  if (library == nullptr) return;
  // Loading alone, before any call, must not create files such as freeimage.log in the folder.
  expect(files_in(dir) == before, "loading writes nothing");

  using Layer = decltype(&layer);  // the public header's declaration
  // Through void (*)(), which GCC accepts as a cast between function types.
  const auto as_layer = [](FARPROC proc) {
    return reinterpret_cast<Layer>(reinterpret_cast<void (*)()>(proc));
  };
  const Layer by_name = as_layer(GetProcAddress(library, "layer"));
  const Layer by_ordinal = as_layer(GetProcAddress(library, MAKEINTRESOURCEA(1)));
  expect(by_name != nullptr, "`layer` is exported by name");
  expect(by_ordinal != nullptr && by_ordinal == by_name, "ordinal 1 is `layer`");
  // Exactly one ordinal is exported; a second would fail this check.
  expect(GetProcAddress(library, MAKEINTRESOURCEA(2)) == nullptr, "there is no ordinal 2");
  // Neither stdcall-style decorated name may appear next to the plain export.
  expect(GetProcAddress(library, "_layer@12") == nullptr &&
             GetProcAddress(library, "layer@12") == nullptr,
         "no decorated name is exported");
  if (by_name == nullptr || by_ordinal == nullptr) return;

  by_name("in\\page one.tif", "texts\\t.tif", "pictures\\p.tif");
  expect(read(dir + "\\texts\\t.tif") == text_layer, "by name: text target gets the text layer");
  expect(read(dir + "\\pictures\\p.tif") == picture_layer,
         "by name: picture target gets the picture layer");
  expect(loads(dir) == std::vector<std::string>{whole_page_by_handle},
         "by name: the source is read whole, through a handle", lines(loads(dir)));

  // The argument order decides which target gets which layer, whatever the file names suggest.
  by_ordinal("page.tif", "b.tif", "a.tif");
  expect(read(dir + "\\b.tif") == text_layer && read(dir + "\\a.tif") == picture_layer,
         "by ordinal: the second path gets the text layer, the third the picture layer");
  // With one path for both targets, the picture layer being the one that remains shows it is
  // written after the text layer.
  by_ordinal("page.tif", "same.tif", "same.tif");
  expect(read(dir + "\\same.tif") == picture_layer,
         "by ordinal: one path for both targets ends up with the picture layer");
  // The log is shared by the whole host folder, so three lines means the one call by name plus the
  // two by ordinal.
  expect(loads(dir) == std::vector<std::string>(3, whole_page_by_handle),
         "by ordinal: the source is read whole, through a handle", lines(loads(dir)));
  durability_checks(library, by_name, dir);

  // Taken after the durability checks, so anything those checks left behind is not blamed on the
  // unload.
  const std::set<std::string> files_before_unload = files_in(dir);
  expect(FreeLibrary(library) != FALSE, "brellum.dll unloads");
  expect(files_in(dir) == files_before_unload, "unloading writes nothing");
  // Puts back the current folder that library_checks changed on entry.
  SetCurrentDirectoryA(folder.c_str());
}

}  // namespace

int main() {
  const std::string folder = folder_of_this_program();
  const std::string scratch = folder + "\\scratch";
  // Clears whatever an earlier run left, so every listing of files compares against this run's
  // setup only.
  remove_tree(scratch);  // a run sees only its own files
  CreateDirectoryA(scratch.c_str(), nullptr);
  command_line_cases(folder + "\\splitlayers.exe", scratch);
  compression_cases(folder + "\\splitlayers.exe", scratch);
  library_checks(folder, scratch);
  std::printf("%d passed, %d failed\n", passed, failed);
  // The exit status tells a test harness whether everything passed, while the lines printed say
  // which checks failed.
  return failed == 0 ? 0 : 1;
}
