// Writing the layers never damages what was there: real write failures (file
// size limit, a folder without write permission, a missing folder), targets
// that are links, devices or FIFOs, permissions, and interruption.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "brellum.h"
#include "layers.h"
#include "process.h"
#include "split_layers.h"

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
  rlim_t file_size = RLIM_INFINITY;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  bool as_nobody = false;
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
    signal(SIGXFSZ, SIG_IGN);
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
  const Exit r =
      confined({400}, scene.dir.path(), [&] { layer(page.c_str(), text.c_str(), page.c_str()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  scene.expect_untouched(false);
}

TEST(Replace, UnwritableFolderKeepsTheOldLayers) {
  const Scene scene;
  // A copy of the program that any user may run, wherever the build lives.
  const TempDir bin;
  const std::string program = bin / "splitlayers";
  fs::copy_file(SPLITLAYERS, program);
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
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

// ---- Interruption: the program removes the file it was writing. ----

TEST(Replace, InterruptedProgramLeavesNoTemporaryFile) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const Scene scene;
    // The test build of the program raises the signal in the middle of the
    // text layer's save, once the temporary file holds the whole layer.
    const std::string setting = "BRELLUM_TEST_SIGNAL_IN_SAVE=" + std::to_string(signal_number);
    const Exit r = confined({}, scene.dir.path(), [&] {
      putenv(const_cast<char *>(setting.c_str()));
      exec_splitlayers(FAILING_SPLITLAYERS, "page.tif");
    });
    EXPECT_EQ(r.status, 128 + signal_number);
    EXPECT_EQ(r.err, "");
    scene.expect_untouched();
  }
}
