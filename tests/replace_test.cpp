// Writing the layers never damages what was there: real write failures (file
// size limit, a folder without write permission, a missing folder), targets
// that are links, devices or FIFOs, permissions, interruption, a power cut
// after the save (the order of syncs and renames), and an exception mid-save.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <thread>

#include "brellum.h"
#include "layers.h"
#include "process.h"
#include "read/bitmap.h"
#include "read/decoder_messages.h"
#include "save/safe_save.h"
#include "save_hooks.h"
#include "split/split_layers.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Large enough that neither layer fits in a few hundred bytes.
Image page_of(std::uint16_t samples, unsigned seed = 1) {
  std::mt19937 random(seed);
  return make(120, 80, samples, [&](auto, auto, auto) {
    return static_cast<std::uint8_t>(random() % 6 == 0 ? 0 : random() % 256);
  });
}

void put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

Bytes bytes_of(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct Confinement {
  rlim_t file_size = RLIM_INFINITY;  // RLIMIT_FSIZE
  bool as_nobody = false;
  // A write past the limit sends SIGXFSZ, which ends a process that does
  // not ignore it: the program must cope as it is started; a host that
  // calls the library ignores it itself.
  bool ignore_file_size_signal = false;
};

// Runs `child` in a forked process under `limits`; returns its exit status
// (128 + signal when killed), and what it wrote to standard error.
template <typename F>
Exit confined(const Confinement &limits, const std::string &cwd, F child) {
  const TempDir capture;
  const std::string err_path = capture / "err";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (err < 0 || chdir(cwd.c_str()) != 0) _exit(125);
    dup2(err, 2);
    signal(SIGXFSZ, limits.ignore_file_size_signal ? SIG_IGN : SIG_DFL);
    const rlimit limit{limits.file_size, limits.file_size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
    if (limits.as_nobody) {
      const passwd *nobody = getpwnam("nobody");
      if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
          setuid(nobody->pw_uid) != 0)
        _exit(123);
    }
    child();
    _exit(0);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  Exit result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::ifstream in(err_path);
  result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

[[noreturn]] void exec_splitlayers(const char *program, const std::string &page) {
  execl(program, program, page.c_str(), static_cast<char *>(nullptr));
  _exit(127);
}

// A folder holding a page and older files at both of its targets.
struct Scene {
  TempDir dir;
  Image page = page_of(3);
  Bytes page_bytes;
  const std::string old_text = "an older text layer\n";
  const std::string old_picture = "an older picture layer\n";

  explicit Scene(bool old_targets = true) {
    write(dir / "page.tif", page);
    page_bytes = file_bytes(dir / "page.tif");
    if (old_targets) {
      put(dir / "txt_page.tif", old_text);
      put(dir / "pic_page.tif", old_picture);
    }
  }
  // The page, the old targets and nothing else, byte for byte.
  void expect_untouched(bool old_targets = true) const {
    EXPECT_EQ(file_bytes(dir / "page.tif"), page_bytes);
    if (old_targets) {
      EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"}));
      EXPECT_EQ(file_bytes(dir / "txt_page.tif"), bytes_of(old_text));
      EXPECT_EQ(file_bytes(dir / "pic_page.tif"), bytes_of(old_picture));
    } else {
      EXPECT_EQ(dir.entries(), Names{"page.tif"});
    }
  }
};

}  // namespace

// ---- Real write failures: what was there stays, nothing is added. ----

TEST(Replace, FileSizeLimitKeepsTheOldLayers) {
  for (const bool old_targets : {true, false}) {
    SCOPED_TRACE(old_targets ? "old targets" : "no old targets");
    const Scene scene(old_targets);
    const Exit r =
        confined({400}, scene.dir.path(), [] { exec_splitlayers(SPLITLAYERS, "page.tif"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err),
              (Names{"splitlayers: txt_page.tif: cannot write the text layer: File too large",
                     "splitlayers: pic_page.tif: cannot write the picture layer: File too large"}));
    scene.expect_untouched(old_targets);
  }
}

TEST(Replace, FileSizeLimitBetweenTheLayersWritesTheTextLayerOnly) {
  const Scene scene;
  // Measure both layers first, then allow the smaller one only.
  const TempDir probe;
  write(probe / "page.tif", scene.page);
  ASSERT_EQ(run({SPLITLAYERS, "page.tif"}, probe.path()).status, 0);
  const auto text_size = fs::file_size(probe / "txt_page.tif");
  const auto picture_size = fs::file_size(probe / "pic_page.tif");
  ASSERT_LT(text_size, picture_size);

  const Exit r = confined({static_cast<rlim_t>(text_size)}, scene.dir.path(),
                          [] { exec_splitlayers(SPLITLAYERS, "page.tif"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err),
            Names{"splitlayers: pic_page.tif: cannot write the picture layer: File too large"});
  EXPECT_EQ(check_text_layer(scene.page, scene.dir / "txt_page.tif"), "");
  EXPECT_EQ(file_bytes(scene.dir / "pic_page.tif"), bytes_of(scene.old_picture));
  EXPECT_EQ(file_bytes(scene.dir / "page.tif"), scene.page_bytes);
  EXPECT_EQ(scene.dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"}));
}

TEST(Replace, FailedSaveOverTheSourceKeepsTheSource) {
  // `layer(page, text, page)` replaces the page with its picture layer: a
  // save that fails half-way must not destroy the page.
  const Scene scene(false);
  const std::string page = scene.dir / "page.tif";
  const std::string text = scene.dir / "text.tif";
  const Exit r = confined({400, false, true}, scene.dir.path(),
                          [&] { layer(page.c_str(), text.c_str(), page.c_str()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  scene.expect_untouched(false);
}

TEST(Replace, UnwritableFolderKeepsTheOldLayers) {
  const Scene scene;
  // A copy of the program and its helper that any user may run, wherever
  // the build lives.
  const TempDir bin;
  const std::string program = bin / "splitlayers";
  fs::copy_file(SPLITLAYERS, program);
  fs::copy_file(fs::path(SPLITLAYERS).parent_path() / "splitlayers-walled",
                bin / "splitlayers-walled");
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(chmod((bin / "splitlayers-walled").c_str(), 0755), 0);
  bool as_nobody = false;
  if (geteuid() == 0) {
    // Root writes anywhere; the program runs as an ordinary user instead.
    as_nobody = true;
    ASSERT_EQ(chmod(scene.dir.path().c_str(), 0755), 0);
  } else {
    ASSERT_EQ(chmod(scene.dir.path().c_str(), 0555), 0);
  }
  const Exit r = confined({RLIM_INFINITY, as_nobody}, scene.dir.path(),
                          [&] { exec_splitlayers(program.c_str(), "page.tif"); });
  chmod(scene.dir.path().c_str(), 0700);
  if (r.status == 123) GTEST_SKIP() << "cannot switch to the user nobody here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      lines(r.err),
      (Names{"splitlayers: txt_page.tif: cannot write the text layer: Permission denied",
             "splitlayers: pic_page.tif: cannot write the picture layer: Permission denied"}));
  scene.expect_untouched();
}

TEST(Replace, MissingTargetFolderWritesNothing) {
  TempDir dir;
  fs::create_directory(dir / "scans");
  write(dir / "scans/page.tif", page_of(1));
  const Exit r = run({SPLITLAYERS, "scans/page.tif"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // The lines' hint on the folder is the command-line tests' to check.
  const auto said = lines(r.err);
  ASSERT_EQ(said.size(), 2u) << r.err;
  EXPECT_EQ(said[0].rfind("splitlayers: txt_scans/page.tif: cannot write the text layer: No such "
                          "file or directory",
                          0),
            0u);
  EXPECT_EQ(said[1].rfind("splitlayers: pic_scans/page.tif: cannot write the picture layer: No "
                          "such file or directory",
                          0),
            0u);
  EXPECT_EQ(dir.entries(), Names{"scans"});
  EXPECT_EQ(fs::directory_iterator(dir / "scans")->path().filename(), "page.tif");
}

// ---- What a successful save replaces, and how. ----

TEST(Replace, ReplacedFileKeepsItsModeAndANewFileGetsTheUsualOne) {
  const mode_t old_umask = umask(027);
  const Scene scene;
  ASSERT_EQ(chmod((scene.dir / "pic_page.tif").c_str(), 0604), 0);
  ASSERT_EQ(remove((scene.dir / "txt_page.tif").c_str()), 0);
  const auto report =
      brellum::split_layers((scene.dir / "page.tif").c_str(), (scene.dir / "txt_page.tif").c_str(),
                            (scene.dir / "pic_page.tif").c_str());
  umask(old_umask);
  ASSERT_TRUE(report.text.written && report.picture.written);
  EXPECT_EQ(mode_of(scene.dir / "pic_page.tif"), 0604u);
  EXPECT_EQ(mode_of(scene.dir / "txt_page.tif"), 0640u);  // 0666 less the umask
  EXPECT_EQ(check_picture_layer(scene.page, scene.dir / "pic_page.tif"), "");
}

TEST(Replace, SymbolicLinkStaysAndItsFileIsReplaced) {
  TempDir dir;
  const Image page = page_of(1);
  write(dir / "page.tif", page);
  fs::create_directory(dir / "store");
  put(dir / "store/picture.tif", "old");
  ASSERT_EQ(chmod((dir / "store/picture.tif").c_str(), 0600), 0);
  fs::create_symlink("store/picture.tif", dir / "picture.tif");  // relative
  fs::create_symlink(dir / "store/text.tif", dir / "text.tif");  // dangling, absolute
  fs::create_symlink("text.tif", dir / "again.tif");             // a chain
  const auto report = brellum::split_layers((dir / "page.tif").c_str(), (dir / "again.tif").c_str(),
                                            (dir / "picture.tif").c_str());
  ASSERT_TRUE(report.text.written) << report.text.reason;
  ASSERT_TRUE(report.picture.written) << report.picture.reason;
  for (const char *link : {"picture.tif", "text.tif", "again.tif"})
    EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
  EXPECT_EQ(check_text_layer(page, dir / "store/text.tif"), "");
  EXPECT_EQ(check_picture_layer(page, dir / "store/picture.tif"), "");
  EXPECT_EQ(mode_of(dir / "store/picture.tif"), 0600u);
  EXPECT_EQ(dir.entries(), (Names{"again.tif", "page.tif", "picture.tif", "store", "text.tif"}));
}

TEST(Replace, LinkLoopIsAFailure) {
  TempDir dir;
  write(dir / "page.tif", page_of(1));
  fs::create_symlink("b.tif", dir / "a.tif");
  fs::create_symlink("a.tif", dir / "b.tif");
  const auto report = brellum::split_layers((dir / "page.tif").c_str(), (dir / "a.tif").c_str(),
                                            (dir / "pic.tif").c_str());
  EXPECT_FALSE(report.text.written);
  EXPECT_EQ(report.text.reason, std::strerror(ELOOP));
  EXPECT_TRUE(report.picture.written);
  EXPECT_EQ(dir.entries(), (Names{"a.tif", "b.tif", "page.tif", "pic.tif"}));
}

TEST(Replace, DeviceAndFifoAreWrittenDirectly) {
  TempDir dir;
  const Image page = page_of(3);
  write(dir / "page.tif", page);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  Bytes received;
  std::thread reader([&] {
    std::ifstream in(dir / "fifo", std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const auto report =
      brellum::split_layers((dir / "page.tif").c_str(), "/dev/null", (dir / "fifo").c_str());
  reader.join();
  EXPECT_TRUE(report.text.written) << report.text.reason;
  EXPECT_TRUE(report.picture.written) << report.picture.reason;
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  std::ofstream(dir / "received.tif", std::ios::binary)
      .write(reinterpret_cast<const char *>(received.data()),
             static_cast<std::streamsize>(received.size()));
  EXPECT_EQ(check_picture_layer(page, dir / "received.tif"), "");
}

TEST(Replace, FolderAsTargetFailsAndThePictureLayerIsStillWritten) {
  TempDir dir;
  const Image page = page_of(1);
  write(dir / "page.tif", page);
  fs::create_directory(dir / "folder");
  const auto report = brellum::split_layers((dir / "page.tif").c_str(), (dir / "folder").c_str(),
                                            (dir / "pic.tif").c_str());
  EXPECT_FALSE(report.text.written);
  EXPECT_EQ(report.text.reason, std::strerror(EISDIR));
  EXPECT_TRUE(report.picture.written);
  EXPECT_EQ(check_picture_layer(page, dir / "pic.tif"), "");
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// ---- Interruption: the program leaves nothing behind. ----

namespace {

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace

TEST(Replace, InterruptedOrKilledProgramLeavesNothing) {
  // Orphans come to this test process, which can then see how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  for (const int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    const Scene scene;
    const TempDir capture;
    // The test build's helper stops itself once it has handed over the text
    // layer's pixels, while the program holds the layers' files.
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      const int err = open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || chdir(scene.dir.path().c_str()) != 0) _exit(125);
      dup2(err, 2);
      setenv("BRELLUM_TEST_STOP_IN_SAVE", "1", 1);
      exec_splitlayers(FAILING_SPLITLAYERS, "page.tif");
    }
    pid_t helper = 0;
    for (int tries = 0; tries < 2000 && helper == 0; ++tries) {
      for (const pid_t child : children_of(program))
        if (state_of(child) == 'T') helper = child;
      if (helper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(helper, 0) << "the helper never stopped in its save";
    ASSERT_EQ(kill(program, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    // The helper went with the program, stopped as it was.
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(file_bytes(capture / "err"), Bytes{});
#ifdef NAMED_LAYER_FILES
    if (signal_number == SIGKILL) {
      // Killed, the program cannot remove named files: where the file system
      // has no unnamed ones, the layers' files stay, hidden beside the targets.
      for (const std::string &entry : scene.dir.entries()) {
        if (entry[0] != '.') continue;
        EXPECT_TRUE(entry.rfind(".txt_page.tif.", 0) == 0 || entry.rfind(".pic_page.tif.", 0) == 0)
            << entry;
        fs::remove(scene.dir / entry);
      }
    }
#endif
    scene.expect_untouched();
  }
}

// ---- A power cut after a save: the layer and its name reach the disk. ----

namespace {

constexpr unsigned grey_width = 40, grey_height = 30;

std::uint8_t grey_at(unsigned x, unsigned y) {  // y from the top
  return static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
}

// Saves a small grey picture to `path` as the picture layer is saved; "" or why not.
std::string save_grey(const std::string &path) {
  const brellum::Bitmap bitmap(FreeImage_Allocate(grey_width, grey_height, 8));
  for (unsigned line = 0; line < grey_height; ++line) {  // FreeImage's rows start at the bottom
    BYTE *row = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(line));
    for (unsigned x = 0; x < grey_width; ++x) row[x] = grey_at(x, grey_height - 1 - line);
  }
  const brellum::DecoderMessages messages;
  return brellum::save_tiff(bitmap.get(), path.c_str(), TIFF_DEFAULT, messages).reason;
}

std::string check_grey(const std::string &path) {
  try {
    const Image image = read(path).image;
    if (image.width != grey_width || image.height != grey_height) return "wrong size";
    for (unsigned y = 0; y < grey_height; ++y)
      for (unsigned x = 0; x < grey_width; ++x)
        if (*image.pixel(x, y) != grey_at(x, y)) return "wrong pixels";
    return "";
  } catch (const std::exception &e) {
    return e.what();
  }
}

// The calls of one save, with `refuse` deciding which syncs fail.
std::vector<save_hooks::Call> calls_of_save(
    const std::string &path, std::string &error,
    std::function<int(const save_hooks::Call &)> refuse = nullptr) {
  save_hooks::start_recording();
  save_hooks::refuse_sync = std::move(refuse);
  error = save_grey(path);
  return save_hooks::stop_recording();
}

class InFolder {
 public:
  explicit InFolder(const std::string &folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(old_); }
  InFolder(const InFolder &) = delete;
  InFolder &operator=(const InFolder &) = delete;

 private:
  fs::path old_;
};

std::string parent_of(const std::string &path) {
  return fs::path(path).parent_path().string();
}

}  // namespace

TEST(Replace, LayerIsSyncedBeforeItsRenameAndTheFolderAfter) {
  using save_hooks::Call;
  struct Case {
    const char *what;
    bool old_layer;  // a file to replace
    bool via_link;   // the name is a link to a file in another folder
    bool relative;   // the name is given relative to the working folder
  };
  const auto check = [](const Case &c) {
    const TempDir dir;
    const std::string home = fs::canonical(dir.path());
    fs::create_directory(home + "/store");
    const std::string name = home + "/layer.tif";
    const std::string file = c.via_link ? home + "/store/layer.tif" : name;
    if (c.old_layer) put(file, "an older layer\n");
    if (c.via_link) fs::create_symlink(file, name);

    std::string error;
    std::vector<Call> calls;
    {
      const InFolder cwd(home);
      calls = calls_of_save(c.relative ? "layer.tif" : name, error);
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(check_grey(file), "");

    const auto rename = std::find_if(calls.begin(), calls.end(), [&](const Call &call) {
      return call.kind == Call::rename && call.to == file;
    });
    ASSERT_TRUE(rename != calls.end()) << "no rename onto " << file;
    EXPECT_EQ(parent_of(rename->path), parent_of(file));  // one file system
    // The layer may have had no name yet when it was synced: it is known by its inode.
    const auto file_sync = std::find_if(calls.begin(), rename, [&](const Call &call) {
      return call.kind == Call::sync && call.inode == rename->inode;
    });
    ASSERT_TRUE(file_sync != rename) << "the layer is not synced before its rename";
    EXPECT_EQ(file_sync->size, static_cast<long long>(fs::file_size(file)))
        << "synced before it was complete";
    const auto folder_sync = std::find_if(rename, calls.end(), [&](const Call &call) {
      return call.kind == Call::sync && call.path == parent_of(file);
    });
    EXPECT_TRUE(folder_sync != calls.end()) << "the folder is not synced after the rename";
  };
  for (const Case &c :
       {Case{"new layer", false, false, false}, Case{"replacing", true, false, false},
        Case{"through a link", true, true, false}, Case{"relative name", false, false, true}}) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

TEST(Replace, FailedSyncFailsTheSave) {
  struct Case {
    const char *what;
    bool of_folder;  // the folder's sync fails, else the layer's
    int code;
    bool written;   // what the save reports
    bool in_place;  // the new layer has replaced the old one
  };
  // A layer that may not survive a power cut is not reported as written,
  // so that a batch writes it again; a file system that cannot sync a
  // folder at all (EINVAL) offers nothing better.
  for (const Case c :
       {Case{"layer, EIO", false, EIO, false, false}, Case{"folder, EIO", true, EIO, false, true},
        Case{"folder, EINVAL", true, EINVAL, true, true}}) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const std::string home = fs::canonical(dir.path());
    const std::string file = home + "/layer.tif";
    put(file, "an older layer\n");
    std::string error;
    const auto calls = calls_of_save(file, error, [&](const save_hooks::Call &call) {
      return (call.path == home) == c.of_folder ? c.code : 0;
    });
    EXPECT_EQ(error, c.written ? "" : std::strerror(c.code));
    EXPECT_EQ(dir.entries(), Names{"layer.tif"});
    if (c.in_place) {
      EXPECT_EQ(check_grey(file), "");
    } else {
      EXPECT_EQ(file_bytes(file), bytes_of("an older layer\n"));
    }
  }
}

// ---- An exception between the temporary file and its rename. ----

TEST(Replace, ExceptionInTheSaveRemovesTheTemporaryFileAndFreesItsSlot) {
  struct Reset {
    ~Reset() {
      save_hooks::in_save = nullptr;
      save_hooks::before_writing = false;
    }
  } reset;
  for (const bool old_layer : {false, true}) {
    for (const bool before_writing : {true, false}) {
      SCOPED_TRACE(std::string(old_layer ? "replacing" : "new layer") +
                   (before_writing ? ", thrown before writing" : ", thrown after writing"));
      const TempDir dir;
      const std::string file = dir / "layer.tif";
      if (old_layer) put(file, "an older layer\n");
      Names during;
      save_hooks::before_writing = before_writing;
      save_hooks::in_save = [&] {
        during = dir.entries();
        throw std::bad_alloc();
      };
      EXPECT_THROW(save_grey(file), std::bad_alloc);
      save_hooks::in_save = nullptr;

      // The layer's file has no name while it is written, unless the file
      // system cannot make such a file: then it is a hidden one beside the target.
      std::string temporary;
      for (const auto &entry : during)
        if (entry != "layer.tif") temporary = entry;
#ifdef NAMED_LAYER_FILES
      ASSERT_NE(temporary, "");
      EXPECT_EQ(temporary.rfind(".layer.tif.", 0), 0u) << temporary;
#else
      EXPECT_EQ(temporary, "");
#endif
      EXPECT_EQ(dir.entries(), old_layer ? Names{"layer.tif"} : Names{});
      if (old_layer) {
        EXPECT_EQ(file_bytes(file), bytes_of("an older layer\n"));
      }
      if (temporary.empty()) continue;

      // A file made later under that name is someone else's: an interrupted
      // program must not remove it.
      put(dir / temporary, "another program's file\n");
      brellum::remove_temporary_files();
      EXPECT_TRUE(exists(dir / temporary)) << "the save's slot is still live";
    }
  }
}
