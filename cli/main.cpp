// splitlayers PAGE: writes txt_PAGE and pic_PAGE. Silent on success.
// A leading ./ names the page's own folder: ./PAGE writes txt_PAGE there.
// splitlayers --into DIR PAGE writes DIR/txt_NAME and DIR/pic_NAME.
//
// Exit statuses: 0 split (or left alone for its depth), 1 something could not
// be read or written, 2 usage.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "split/split_layers.h"
#include "words/report_text.h"
// On Linux the decoders run in a walled helper and the program never parses
// a byte. The bench builds the program without it too (BRELLUM_IN_PROCESS),
// to measure what the helper costs.
#if defined(__linux__) && !defined(BRELLUM_IN_PROCESS)
#define SPLITLAYERS_WALLED 1
#include "runner.h"
#include "save/layer_file.h"
#else
#define SPLITLAYERS_WALLED 0
#include "save/safe_save.h"
#endif

namespace {

enum Exit { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

void say(const std::string &path, const std::string &what) {
  std::fprintf(stderr, "splitlayers: %s: %s\n", path.c_str(), what.c_str());
}

#ifdef _WIN32
constexpr const char *separators = "/\\";
#else
constexpr const char *separators = "/";
#endif

// A layer's name is its prefix put in front of the whole argument, so a page
// given with a folder part needs a folder of that prefixed name. When that is
// why a layer could not be written, the line says so and what to do instead.
std::string folder_hint(const std::string &page, const std::string &layer, const char *prefix) {
  if (page.find_first_of(separators) == std::string::npos) return {};
  const std::filesystem::path folder = std::filesystem::path(layer).parent_path();
  std::error_code ec;
  if (folder.empty() || std::filesystem::exists(folder, ec) || ec) return {};
  return " (no folder " + folder.string() + ": a layer is named by putting " + prefix +
         " in front of the whole argument; run splitlayers in the page's folder, or use "
         "splitlayers-folder)";
}

int report(const brellum::SplitReport &r, const std::string &page, const std::string &text,
           const std::string &picture, bool named_by_argument) {
  using brellum::PageOutcome;
  switch (r.outcome) {
    case PageOutcome::left_alone:
      say(page, brellum::left_alone_text(r.depth));
      return exit_ok;
    case PageOutcome::unreadable:
    case PageOutcome::no_memory:
      say(page, brellum::page_failure_text(r));
      return exit_failed;
    case PageOutcome::split:
      break;
  }
  int status = exit_ok;
  if (!r.text.written) {
    say(text, brellum::layer_failure_text(true, r.text) +
                  (named_by_argument ? folder_hint(page, text, "txt_") : ""));
    status = exit_failed;
  }
  if (!r.picture.written) {
    say(picture, brellum::layer_failure_text(false, r.picture) +
                     (named_by_argument ? folder_hint(page, picture, "pic_") : ""));
    status = exit_failed;
  }
  if (r.pages_left_out > 0) say(page, brellum::pages_left_out_text(r.pages_left_out));
  return status;
}

// An interrupted program leaves no half-written layer behind.
void handle_interrupts() {
#if SPLITLAYERS_WALLED
  brellum::remove_temporary_files_on_interrupt(walls::end_helpers);
#elif !defined(_WIN32)
  brellum::remove_temporary_files_on_interrupt();
#endif
  // A graphical-subsystem program has no console to be interrupted from.
}

constexpr const char *usage_line =
    "usage: splitlayers [--into DIR] PAGE (writes txt_PAGE and pic_PAGE)\n";

// --help, -h and --version answer when no file of that name is there to split.
bool answered(const std::string &argument) {
  const bool help = argument == "--help" || argument == "-h";
  if (!help && argument != "--version") return false;
  std::error_code ec;
  if (std::filesystem::exists(argument, ec) || ec) return false;
  if (!help) {
    std::printf("splitlayers %s\n", BRELLUM_PROJECT_VERSION);
    return true;
  }
  std::fputs(usage_line, stdout);
  std::fputs(
      "Splits the first page of the TIFF file PAGE into its text layer (txt_PAGE, 1 bit,\n"
      "CCITT Group 4) and its picture layer (pic_PAGE, the page with its text whitened).\n"
      "A leading ./ names the page's own folder: ./page.tif writes txt_page.tif there.\n"
      "--into DIR writes DIR/txt_NAME and DIR/pic_NAME, NAME the page's file name.\n"
      "Exit status: 0 split, or left alone for its depth; 1 a page or layer failed; 2 usage.\n"
      "See splitlayers(1).\n",
      stdout);
  return true;
}

// The argument without the ./ (or .\ on Windows) that only names the
// current folder: the layers go beside the page, not into a folder "txt_.".
std::string without_current_folder(const std::string &page) {
  std::size_t start = 0;
  while (page.size() > start + 2 && page[start] == '.' &&
         std::strchr(separators, page[start + 1]) != nullptr) {
    start += 2;
    while (start < page.size() && std::strchr(separators, page[start]) != nullptr) ++start;
  }
  return start < page.size() ? page.substr(start) : page;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && answered(argv[1])) return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
  // --into DIR writes the layers into DIR, named after the page's own name:
  // the page's folder may be one that cannot be written.
  std::string into;
  if (argc >= 2 &&
      (std::strcmp(argv[1], "--into") == 0 || std::strncmp(argv[1], "--into=", 7) == 0)) {
    const bool joined = argv[1][6] == '=';
    if (joined || argc >= 3) into = joined ? argv[1] + 7 : argv[2];
    if (into.empty()) {
      std::fputs("splitlayers: --into needs a folder\n", stderr);
      std::fputs(usage_line, stderr);
      return exit_usage;
    }
    const int used = joined ? 1 : 2;
    argc -= used;
    argv += used;
  }
  if (argc != 2) {
    // A shell glob (splitlayers *.tif) gives many pages: say what was
    // wrong and which tools take many.
    if (argc < 2)
      std::fputs("splitlayers: no page given\n", stderr);
    else
      std::fprintf(stderr,
                   "splitlayers: expected one page, got %d arguments: splitlayers-folder DIR "
                   "splits every page under a folder, splitlayers-pdf -o DOCUMENT.pdf PAGE... "
                   "makes pages into one PDF\n",
                   argc - 1);
    std::fputs(usage_line, stderr);
    return exit_usage;
  }
  handle_interrupts();
  try {
    const std::string page = argv[1];
    std::string text = "txt_" + without_current_folder(page);
    std::string picture = "pic_" + without_current_folder(page);
    if (!into.empty()) {
      const std::string name = std::filesystem::path(page).filename().string();
      text = (std::filesystem::path(into) / ("txt_" + name)).string();
      picture = (std::filesystem::path(into) / ("pic_" + name)).string();
    }
#if SPLITLAYERS_WALLED
    return report(walls::split_walled(page.c_str(), text.c_str(), picture.c_str()), page, text,
                  picture, into.empty());
#else
    return report(brellum::split_layers(page.c_str(), text.c_str(), picture.c_str()), page, text,
                  picture, into.empty());
#endif
  } catch (const std::bad_alloc &) {
    std::fputs("splitlayers: out of memory\n", stderr);
    return exit_failed;
  }
}
