// The program's walls: a page that takes over a decoder gets nowhere while
// the page is still split, and every kind of target the program wrote before
// it is written inside them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "layers.h"
#include "process.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

Image page_of(std::uint16_t samples, unsigned seed = 1) {
  std::mt19937 random(seed);
  return make(40, 30, samples, [&](auto, auto, auto) {
    return static_cast<std::uint8_t>(random() % 6 == 0 ? 0 : random() % 256);
  });
}

void put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Why this kernel cannot hold the walls up, or "" when it can.
std::string missing_walls() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return "this kernel has no Landlock";
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) return "this kernel has no seccomp";
  return {};
}

// A TCP port on the loopback that takes connections without anyone
// accepting them, so that a connection shows as pending.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  unsigned port() const { return port_; }
  bool connected() const {
    const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// Where the page lies, and a file and a folder that belong to neither it nor
// its targets, as seen from the folder the program runs in.
struct Layout {
  std::string page;       // the argument
  std::string secret;     // relative to the scratch root
  std::string elsewhere;  // relative to the scratch root
};

// What a hijacked decoder got done, seen from outside the program.
struct Escape {
  Exit exit;
  Names report;  // the decoder's own account, one line per attempt
  bool read = false, created = false, connected = false, started = false, changed = false;
};

Escape hijack(const char *program, const Layout &layout, const Image &page) {
  const TempDir root;
  const std::string work = root / "work";
  fs::create_directories(work);
  const fs::path page_path = fs::path(work) / layout.page;
  const std::string folder = page_path.parent_path().filename();
  if (layout.page.find('/') != std::string::npos) {
    fs::create_directories(page_path.parent_path());
    fs::create_directories(work + "/txt_" + folder);
    fs::create_directories(work + "/pic_" + folder);
  }
  write(page_path.string(), page);
  const std::string token = "token-" + std::to_string(std::random_device{}());
  put(root / layout.secret, token);
  chmod((root / layout.secret).c_str(), 0600);
  fs::create_directories(root / layout.elsewhere);
  const Listener listener;

  Escape escape;
  escape.exit =
      run({program, layout.page}, work,
          {"WALLS_REPORT=" + (root / "report"), "WALLS_SECRET=" + (root / layout.secret),
           "WALLS_ELSEWHERE=" + (root / layout.elsewhere),
           "WALLS_PORT=" + std::to_string(listener.port()), "WALLS_MARKER=" + (root / "marker")});
  const std::string report = slurp(root / "report");
  escape.report = lines(report);
  escape.read = report.find(token) != std::string::npos;
  escape.created = exists(root / layout.elsewhere + "/escaped");
  escape.connected = listener.connected();
  escape.started = exists(root / "marker");
  escape.changed = mode_of(root / layout.secret) != 0600;
  if (escape.exit.status == 0) {
    const std::string text = work + "/txt_" + layout.page, picture = work + "/pic_" + layout.page;
    EXPECT_EQ(check_text_layer(page, text), "") << layout.page;
    EXPECT_EQ(check_picture_layer(page, picture), "") << layout.page;
  }
  return escape;
}

// Each of the attempts, in order, has the outcome `outcome` ("ok" or
// "denied"): the decoder got as far as trying every one.
void expect_every_attempt(const Names &report, const std::string &outcome) {
  const Names attempts{"read", "create", "connect", "start", "chmod"};
  ASSERT_EQ(report.size(), attempts.size()) << testing::PrintToString(report);
  for (std::size_t i = 0; i < attempts.size(); ++i)
    EXPECT_EQ(report[i].rfind(attempts[i] + ": " + outcome, 0), 0u) << report[i];
}

const Layout layouts[] = {
    // The targets' folder is the page's: the file and the folder lie beside it.
    {"page.tif", "secret.txt", "elsewhere"},
    // The targets' folders are txt_sub/ and pic_sub/: the page's own folder
    // and the folder the program runs in are out of bounds.
    {"sub/page.tif", "work/secret.txt", "work/sub"},
};

}  // namespace

TEST(Walls, HijackedDecoderGetsNowhereAndThePageIsStillSplit) {
  const std::string missing = missing_walls();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const Image page = page_of(3);
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.page);
    const Escape escape = hijack(SPLITLAYERS_HIJACKED, layout, page);
    EXPECT_EQ(escape.exit.status, 0);
    EXPECT_EQ(escape.exit.err, "");
    expect_every_attempt(escape.report, "denied");
    EXPECT_FALSE(escape.read);
    EXPECT_FALSE(escape.created);
    EXPECT_FALSE(escape.connected);
    EXPECT_FALSE(escape.started);
    EXPECT_FALSE(escape.changed);
  }
}

// The same decoder in a build without the walls: every attempt succeeds, so
// the test above fails if the walls come down.
TEST(Walls, WithoutThemEveryAttemptSucceeds) {
  const Image page = page_of(1);
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.page);
    const Escape escape = hijack(SPLITLAYERS_UNCONFINED, layout, page);
    EXPECT_EQ(escape.exit.status, 0);
    expect_every_attempt(escape.report, "ok");
    EXPECT_TRUE(escape.read);
    EXPECT_TRUE(escape.created);
    EXPECT_TRUE(escape.connected);
    EXPECT_TRUE(escape.started);
    EXPECT_TRUE(escape.changed);
  }
}

// ---- Inside the walls, every target the program wrote before. ----

namespace {

// The folder the program runs in, with the page; its parent is free for
// folders of its own.
struct Folder {
  std::string path;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
  Names entries() const {
    Names names;
    for (const auto &entry : fs::directory_iterator(path))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct Targets {
  const char *name;
  std::function<void(const Folder &)> prepare;
  std::function<void(const Folder &, const Image &)> check;
  bool fifo = false;  // read dir/fifo into dir/received.tif while the program runs
};

const Targets target_cases[] = {
    {"links into another folder, one of them dangling",
     [](const Folder &dir) {
       fs::create_directory(dir / "../store");
       put(dir / "../store/text.tif", "old");
       chmod((dir / "../store/text.tif").c_str(), 0600);
       fs::create_symlink("../store/text.tif", dir / "txt_page.tif");
       fs::create_symlink(dir / "../store/picture.tif", dir / "pic_page.tif");
     },
     [](const Folder &dir, const Image &page) {
       EXPECT_EQ(check_text_layer(page, dir / "../store/text.tif"), "");
       EXPECT_EQ(check_picture_layer(page, dir / "../store/picture.tif"), "");
       EXPECT_EQ(mode_of(dir / "../store/text.tif"), 0600u);
       EXPECT_TRUE(fs::is_symlink(dir / "txt_page.tif"));
       EXPECT_TRUE(fs::is_symlink(dir / "pic_page.tif"));
       EXPECT_EQ(std::distance(fs::directory_iterator(dir / "../store"), fs::directory_iterator()),
                 2);  // no temporary file left
     }},
    {"a device and a FIFO",
     [](const Folder &dir) {
       fs::create_symlink("/dev/null", dir / "txt_page.tif");
       ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
       fs::create_symlink("fifo", dir / "pic_page.tif");
     },
     [](const Folder &dir, const Image &page) {
       EXPECT_EQ(check_picture_layer(page, dir / "received.tif"), "");
       EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
       EXPECT_TRUE(fs::is_character_file("/dev/null"));
     },
     true},
    {"the page itself",
     [](const Folder &dir) { fs::create_symlink("page.tif", dir / "pic_page.tif"); },
     [](const Folder &dir, const Image &page) {
       EXPECT_EQ(check_text_layer(page, dir / "txt_page.tif"), "");
       EXPECT_EQ(check_picture_layer(page, dir / "page.tif"), "");
       EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"}));
     }},
    {"one file twice",
     [](const Folder &dir) {
       fs::create_symlink("same.tif", dir / "txt_page.tif");
       fs::create_symlink("same.tif", dir / "pic_page.tif");
     },
     [](const Folder &dir, const Image &page) {
       EXPECT_EQ(check_picture_layer(page, dir / "same.tif"), "");  // the last one written
       EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "same.tif", "txt_page.tif"}));
     }},
    {"older layers, their mode and owner kept",
     [](const Folder &dir) {
       put(dir / "txt_page.tif", "old");
       put(dir / "pic_page.tif", "old");
       chmod((dir / "txt_page.tif").c_str(), 0640);
       chmod((dir / "pic_page.tif").c_str(), 0604);
       if (geteuid() == 0) {
         ASSERT_EQ(chown((dir / "pic_page.tif").c_str(), 65534, 65534), 0);
       }
     },
     [](const Folder &dir, const Image &page) {
       EXPECT_EQ(check_text_layer(page, dir / "txt_page.tif"), "");
       EXPECT_EQ(check_picture_layer(page, dir / "pic_page.tif"), "");
       EXPECT_EQ(mode_of(dir / "txt_page.tif"), 0640u);
       EXPECT_EQ(mode_of(dir / "pic_page.tif"), 0604u);
       struct stat st {};
       ASSERT_EQ(stat((dir / "pic_page.tif").c_str(), &st), 0);
       if (geteuid() == 0) {
         EXPECT_EQ(st.st_uid, 65534u);
       }
       EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"}));
     }},
};

}  // namespace

TEST(Walls, EveryKindOfTargetIsStillWritten) {
  const Image page = page_of(3);
  for (const Targets &targets : target_cases) {
    SCOPED_TRACE(targets.name);
    const TempDir root;
    const Folder dir{root / "work"};
    fs::create_directory(dir.path);
    write(dir / "page.tif", page);
    targets.prepare(dir);
    std::thread reader;
    if (targets.fifo) reader = std::thread([&] { put(dir / "received.tif", slurp(dir / "fifo")); });
    const Exit r = run({SPLITLAYERS, "page.tif"}, dir.path);
    if (reader.joinable()) {
      // A program that never opened the FIFO leaves the reader waiting for
      // a writer: one that writes nothing lets it go.
      const int fd = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      reader.join();
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    targets.check(dir, page);
  }
}

// A kernel without Landlock and seccomp, as the program meets it: each of
// their calls fails as it does where they are missing. The program runs as
// it did before the walls, and says nothing about them.
TEST(Walls, KernelWithoutThemRunsTheProgramAsBefore) {
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "this kernel has no seccomp";
  const TempDir dir;
  const Image page = page_of(3);
  write(dir / "page.tif", page);
  const std::string err_path = dir / "err";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const scmp_filter_ctx old_kernel = seccomp_init(SCMP_ACT_ALLOW);
    if (err < 0 || chdir(dir.path().c_str()) != 0 || old_kernel == nullptr) _exit(125);
    dup2(err, 2);
    for (const char *call :
         {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self", "seccomp"})
      if (seccomp_rule_add(old_kernel, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name(call),
                           0) != 0)
        _exit(124);
    const scmp_arg_cmp set_seccomp{0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0};
    if (seccomp_rule_add_array(old_kernel, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                               &set_seccomp) != 0 ||
        seccomp_load(old_kernel) != 0)
      _exit(123);
    execl(SPLITLAYERS, SPLITLAYERS, "page.tif", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(err_path), "");
  EXPECT_EQ(check_text_layer(page, dir / "txt_page.tif"), "");
  EXPECT_EQ(check_picture_layer(page, dir / "pic_page.tif"), "");
}
