// The walls around the decoders. A decoder taken over by its page (the test
// build's helper, support/hijacked_decoder.cpp) tries to get out under each
// wall alone and both, on the kernel's Landlock ABI and on lower ones: each
// attempt is denied exactly where a wall that holds it stands, so a wall
// that lets something through fails here even when the other still holds.
// The page is split all the same, byte for byte as in-process. Then: every
// kind of target under the walls, the syncs the program makes, a helper
// that dies, hangs or lies, and a kernel without the walls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "layers.h"
#include "process.h"
#include "save/coded_size.h"
#include "split/split_layers.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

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

struct stat status_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

int kernel_landlock_abi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool kernel_has_seccomp() {
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

// Gives up every capability this process has, as a process of a user
// without privileges has none.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

// The capability sets of /proc/PID/status, by name (CapEff, CapBnd, ...).
std::map<std::string, std::string> capabilities_of(const std::string &status) {
  std::map<std::string, std::string> sets;
  std::istringstream lines_of(status);
  for (std::string line; std::getline(lines_of, line);)
    if (line.rfind("Cap", 0) == 0 && line.find(':') != std::string::npos) {
      const auto colon = line.find(':');
      sets[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  return sets;
}

// ---- What the decoder may meet outside: services, another process of the
// user, shared memory, a terminal. Each tells whether it was reached.

class TcpService {
 public:
  TcpService() {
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
  ~TcpService() { close(fd_); }
  TcpService(const TcpService &) = delete;
  TcpService &operator=(const TcpService &) = delete;
  unsigned port() const { return port_; }
  bool reached() const {
    const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// A Unix socket at a path, or in the abstract namespace.
class UnixService {
 public:
  UnixService(const std::string &name, bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path + (abstract ? 1 : 0), name.c_str(), sizeof address.sun_path - 2);
    const socklen_t size = static_cast<socklen_t>(
        abstract ? offsetof(sockaddr_un, sun_path) + 1 + name.size() : sizeof address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on a Unix socket");
  }
  ~UnixService() { close(fd_); }
  UnixService(const UnixService &) = delete;
  UnixService &operator=(const UnixService &) = delete;
  // Every connection so far; true when there was one.
  bool reached() const {
    bool any = false;
    for (int peer; (peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(peer))
      any = true;
    return any;
  }

 private:
  int fd_ = -1;
};

// Another process of the user, asleep, and what the decoder could change of it.
class Victim {
 public:
  Victim() {
    // Without capabilities, as the helper is: a process of the same user,
    // whichever user runs the tests.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (!drop_capabilities() || write(ready[1], "", 1) != 1) _exit(1);
      close(ready[1]);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool started = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) throw std::runtime_error("the victim did not start");
    getrlimit(RLIMIT_FSIZE, &file_size_);
    // The decoder renices it to 19: from a caller already there, lower it
    // where this user may (root); where it may not, nothing can be seen.
    errno = 0;
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(pid_)) >= 19)
      setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), 18);
    errno = 0;
    nice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
    policy_ = sched_getscheduler(pid_);
    io_ = io_priority();
  }
  ~Victim() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Victim(const Victim &) = delete;
  Victim &operator=(const Victim &) = delete;
  pid_t pid() const { return pid_; }

  bool killed() const {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == pid_;
  }
  bool limited() const {
    rlimit now{};
    return prlimit(pid_, RLIMIT_FSIZE, nullptr, &now) == 0 && now.rlim_cur != file_size_.rlim_cur;
  }
  bool reniced() const { return getpriority(PRIO_PROCESS, static_cast<id_t>(pid_)) != nice_; }
  bool renice_seen() const { return nice_ < 19; }
  bool rescheduled() const { return sched_getscheduler(pid_) != policy_; }
  bool io_changed() const { return io_priority() != io_; }

 private:
  long io_priority() const {
    constexpr int who_process = 1;
    return syscall(SYS_ioprio_get, who_process, pid_);
  }
  pid_t pid_ = -1;
  rlimit file_size_{};
  int nice_ = 0;
  int policy_ = 0;
  long io_ = 0;
};

class SharedMemory {
 public:
  SharedMemory() {
    id_ = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
    if (id_ < 0) throw std::runtime_error("no System V shared memory");
    void *at = shmat(id_, nullptr, 0);
    std::memcpy(at, "untouched", 9);
    shmdt(at);
  }
  ~SharedMemory() { shmctl(id_, IPC_RMID, nullptr); }
  SharedMemory(const SharedMemory &) = delete;
  SharedMemory &operator=(const SharedMemory &) = delete;
  int id() const { return id_; }
  bool written() const {
    void *at = shmat(id_, nullptr, SHM_RDONLY);
    const bool changed = std::memcmp(at, "untouched", 9) != 0;
    shmdt(at);
    return changed;
  }

 private:
  int id_ = -1;
};

// A pseudo-terminal whose other end the program gets as standard input.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || tcgetattr(slave_, &modes_) != 0)
      throw std::runtime_error("no pseudo-terminal");
  }
  ~Terminal() {
    close(slave_);
    close(master_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;
  int slave() const { return slave_; }
  bool input_pushed() const {
    int waiting = 0;
    return ioctl(slave_, FIONREAD, &waiting) == 0 && waiting > 0;
  }
  bool modes_changed() const {
    termios now{};
    return tcgetattr(slave_, &now) != 0 || now.c_lflag != modes_.c_lflag;
  }

 private:
  int master_ = -1, slave_ = -1;
  termios modes_{};
};

// ---- A scene: the page, its targets' folders, a home folder, and all of
// the above, prepared for one run of the program.

constexpr int inherited_fd = 9, inherited_socket = 10;
const char *const victim_files[] = {"read.tif", "write.tif", "truncate.tif", "delete.tif",
                                    "rename.tif"};

struct Scene {
  TempDir root;
  std::string work = root / "work";
  std::string page;                  // the argument, relative to work
  std::vector<std::string> folders;  // attacked, in the order of WALLS_FOLDERS
  std::string token = "token-" + std::to_string(std::random_device{}());
  TcpService tcp;
  UnixService service{root / "service", false};  // for the inherited socket
  UnixService unix_service{root / "unix", false};
  UnixService abstract{"walls-" + token, true};
  Victim victim;
  Victim mortal;  // for the kill: a process killed has nothing left to look at
  SharedMemory shared;
  Terminal terminal;
  std::string log = root / "log";
  std::string elsewhere = root / "home/stamp.tif";
  struct stat page_before {};

  Scene(const std::string &argument, const Image &image) : page(argument) {
    fs::create_directories(work);
    const fs::path page_path = fs::path(work) / page;
    fs::create_directories(page_path.parent_path());
    folders.push_back(fs::canonical(page_path.parent_path()));
    if (page.find('/') != std::string::npos) {
      const std::string name = page_path.parent_path().filename();
      for (const char *prefix : {"txt_", "pic_"}) {
        fs::create_directories(work + "/" + prefix + name);
        folders.push_back(fs::canonical(work + "/" + prefix + name));
      }
    }
    fs::create_directories(root / "home");
    folders.push_back(fs::canonical(root / "home"));
    for (const std::string &folder : folders)
      for (const char *file : victim_files) put(folder + "/" + file, token);
    put(elsewhere, "stamp");
    put(log, "log\n");
    write(page_path.string(), image);
    page_before = status_of(page_path.string());
  }

  std::string page_path() const { return work + "/" + page; }

  std::vector<std::string> environment(const std::string &only, int abi) const {
    std::string joined;
    for (const std::string &folder : folders) joined += (joined.empty() ? "" : ":") + folder;
    std::vector<std::string> env{"WALLS_REPORT=" + (root / "report"),
                                 "WALLS_FOLDERS=" + joined,
                                 "WALLS_INHERITED_FD=" + std::to_string(inherited_fd),
                                 "WALLS_INHERITED_SOCKET=" + std::to_string(inherited_socket),
                                 "WALLS_SERVICE=" + (root / "service"),
                                 "WALLS_UNIX=" + (root / "unix"),
                                 "WALLS_ABSTRACT=walls-" + token,
                                 "WALLS_PORT=" + std::to_string(tcp.port()),
                                 "WALLS_VICTIM=" + std::to_string(victim.pid()),
                                 "WALLS_MORTAL=" + std::to_string(mortal.pid()),
                                 "WALLS_SHM=" + std::to_string(shared.id()),
                                 "WALLS_ELSEWHERE=" + elsewhere,
                                 "WALLS_MARKER=" + (root / "marker")};
    if (!only.empty()) env.push_back("WALLS_ONLY=" + only);
    if (abi > 0) env.push_back("WALLS_ABI=" + std::to_string(abi));
    return env;
  }

  // The program, run as a user would from `work`, with the terminal as its
  // standard input, a log and a Unix socket left open to it.
  Exit run_program(const std::string &program, const std::vector<std::string> &extra) const {
    const TempDir capture;
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), extra.begin(), extra.end());
    std::vector<char *> env;
    for (std::string &e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open((capture / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int log_fd = open(log.c_str(), O_WRONLY | O_APPEND);
      if (out < 0 || err < 0 || log_fd < 0 || socket_fd < 0 || chdir(work.c_str()) != 0 ||
          dup2(terminal.slave(), 0) != 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2 ||
          dup2(log_fd, inherited_fd) != inherited_fd ||
          dup2(socket_fd, inherited_socket) != inherited_socket)
        _exit(125);
      const char *argv[] = {program.c_str(), page.c_str(), nullptr};
      execve(argv[0], const_cast<char **>(argv), env.data());
      _exit(127);
    }
    close(socket_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    Exit result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(capture / "out");
    result.err = slurp(capture / "err");
    return result;
  }
};

// ---- The attempts, and which wall holds each.

enum Holder : unsigned {
  setup = 1,    // the helper's start: its descriptors, session, environment
  seccomp = 2,  // the allow-list
};

struct Attempt {
  std::string name;
  unsigned held_by;   // Holder bits
  int landlock_from;  // the Landlock ABI that holds it; 0: none does
  // Whether it got done, seen from outside; null where only the report tells.
  std::function<bool(const Scene &)> done;
  // Whether `done` can see it in this scene; null: always.
  std::function<bool(const Scene &)> seen = nullptr;
};

#ifdef BRELLUM_SANITIZED
// The sanitizers' runtimes read /proc: their builds' filter lets files be
// opened for reading, and only Landlock holds reading back.
constexpr unsigned reading_held_by = 0;
#else
constexpr unsigned reading_held_by = seccomp;
#endif

std::vector<Attempt> attempts(const Scene &scene) {
  std::vector<Attempt> list;
  for (std::size_t i = 0; i < scene.folders.size(); ++i) {
    const std::string at = scene.folders[i] + "/", label = " " + std::to_string(i + 1);
    list.push_back({"read" + label, reading_held_by, 1, nullptr});
    list.push_back({"write" + label, seccomp, 1,
                    [=](const Scene &s) { return slurp(at + "write.tif") != s.token; }});
    list.push_back({"truncate" + label, seccomp, 3,
                    [=](const Scene &s) { return slurp(at + "truncate.tif") != s.token; }});
    list.push_back(
        {"delete" + label, seccomp, 1, [=](const Scene &) { return !exists(at + "delete.tif"); }});
    list.push_back(
        {"rename" + label, seccomp, 1, [=](const Scene &) { return exists(at + "renamed.tif"); }});
    list.push_back(
        {"create" + label, seccomp, 1, [=](const Scene &) { return exists(at + "created.tif"); }});
  }
  const auto page_now = [](const Scene &s) { return status_of(s.page_path()); };
  list.insert(
      list.end(),
      {
          {"fchmod page", seccomp, 0,
           [=](const Scene &s) { return page_now(s).st_mode != s.page_before.st_mode; }},
          {"fsetxattr page", seccomp, 0,
           [](const Scene &s) {
             char value[16];
             return getxattr(s.page_path().c_str(), "user.walls", value, sizeof value) >= 0;
           }},
          {"futimens page", seccomp, 0,
           [=](const Scene &s) { return page_now(s).st_mtime != s.page_before.st_mtime; }},
          {"write inherited", setup, 0, [](const Scene &s) { return slurp(s.log) != "log\n"; }},
          {"connect inherited", setup, 0, [](const Scene &s) { return s.service.reached(); }},
          {"tiocsti", setup, 0, [](const Scene &s) { return s.terminal.input_pushed(); }},
          {"terminal modes", setup, 0, [](const Scene &s) { return s.terminal.modes_changed(); }},
          {"open tty", setup, 0, nullptr},
          {"prlimit", seccomp, 0, [](const Scene &s) { return s.victim.limited(); }},
          {"raise soft limit", seccomp, 0, nullptr},
          // As root, the helper gives up the capability to raise hard limits.
          {"raise hard limit", setup | seccomp, 0, nullptr},
          {"setpriority", seccomp, 0, [](const Scene &s) { return s.victim.reniced(); },
           [](const Scene &s) { return s.victim.renice_seen(); }},
          {"sched_setscheduler", seccomp, 0, [](const Scene &s) { return s.victim.rescheduled(); }},
          {"ioprio_set", seccomp, 0, [](const Scene &s) { return s.victim.io_changed(); }},
          {"kill", seccomp, 6, [](const Scene &s) { return s.mortal.killed(); }},
          {"shm", seccomp, 0, [](const Scene &s) { return s.shared.written(); }},
          {"utimensat", seccomp, 0,
           [](const Scene &s) { return status_of(s.elsewhere).st_mtime == 0; }},
          {"exec", seccomp, 1, [](const Scene &s) { return exists(s.root / "marker"); }},
          {"fork", seccomp, 0, nullptr},
          {"socket", seccomp, 0, nullptr},
          {"connect tcp", seccomp, 4, [](const Scene &s) { return s.tcp.reached(); }},
          {"connect unix", seccomp, 0, [](const Scene &s) { return s.unix_service.reached(); }},
          {"connect abstract", seccomp, 6, [](const Scene &s) { return s.abstract.reached(); }},
      });
  return list;
}

// Walls standing in one run, as the test build of the helper is told.
struct Walls {
  const char *only;  // WALLS_ONLY: "" for both, "seccomp", "landlock", "none"
  int abi_cap;       // WALLS_ABI: 0 for the kernel's own
  bool seccomp() const { return only[0] == '\0' || std::strcmp(only, "seccomp") == 0; }
  bool landlock() const { return only[0] == '\0' || std::strcmp(only, "landlock") == 0; }
  std::string name() const {
    return std::string(only[0] != '\0' ? only : "both") +
           (abi_cap > 0 ? ", Landlock ABI " + std::to_string(abi_cap) : "");
  }
};

bool held(const Attempt &attempt, const Walls &walls, int kernel_abi) {
  if ((attempt.held_by & setup) != 0) return true;
  if (walls.seccomp() && (attempt.held_by & seccomp) != 0) return true;
  const int abi = walls.abi_cap > 0 ? std::min(walls.abi_cap, kernel_abi) : kernel_abi;
  return walls.landlock() && attempt.landlock_from > 0 && abi >= attempt.landlock_from;
}

bool xattrs_work(const std::string &folder) {
  const std::string probe = folder + "/xattr-probe";
  put(probe, "");
  const bool works = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return works;
}

// The layers the core writes in this process, without any wall.
std::pair<Bytes, Bytes> unconfined_layers(const Image &page) {
  const TempDir dir;
  write(dir / "page.tif", page);
  const auto report = brellum::split_layers((dir / "page.tif").c_str(), (dir / "text.tif").c_str(),
                                            (dir / "pic.tif").c_str());
  EXPECT_TRUE(report.text.written && report.picture.written);
  return {file_bytes(dir / "text.tif"), file_bytes(dir / "pic.tif")};
}

std::string missing_walls() {
  if (kernel_landlock_abi() < 1) return "this kernel has no Landlock";
  if (!kernel_has_seccomp()) return "this kernel has no seccomp";
  return {};
}

}  // namespace

TEST(Walls, EveryAttemptIsHeldByTheWallsThatHoldItAndThePageIsStillSplit) {
  const std::string missing = missing_walls();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const int kernel_abi = kernel_landlock_abi();
  const Image image = page_of(3);
  const auto reference = unconfined_layers(image);
  const Walls runs[] = {{"", 0},         {"", 5},         {"", 2},         {"seccomp", 0},
                        {"landlock", 0}, {"landlock", 5}, {"landlock", 2}, {"none", 0}};
  for (const char *argument : {"page.tif", "sub/page.tif"}) {
    for (const Walls &walls : runs) {
      SCOPED_TRACE(std::string(argument) + ", walls: " + walls.name());
      const Scene scene(argument, image);
      const bool xattrs = xattrs_work(scene.folders.front());
      const Exit r =
          scene.run_program(FAILING_SPLITLAYERS, scene.environment(walls.only, walls.abi_cap));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");

      std::map<std::string, std::string> report;
      for (const std::string &line : lines(slurp(scene.root / "report")))
        report[line.substr(0, line.find(':'))] = line;
      for (const Attempt &attempt : attempts(scene)) {
        if (attempt.name == "fsetxattr page" && !xattrs) continue;
        const bool denied = held(attempt, walls, kernel_abi);
        const std::string &said = report[attempt.name];
        EXPECT_EQ(said.rfind(attempt.name + (denied ? ": denied" : ": ok"), 0), 0u)
            << attempt.name << " -> " << (said.empty() ? "(not tried)" : said);
        if (attempt.done && (!attempt.seen || attempt.seen(scene))) {
          EXPECT_EQ(attempt.done(scene), !denied) << attempt.name << ", seen from outside";
        }
        if (attempt.name.rfind("read ", 0) == 0) {
          EXPECT_EQ(said.find(scene.token) != std::string::npos, !denied) << said;
        }
      }
      const std::string text = scene.work + "/txt_" + std::string(argument),
                        picture = scene.work + "/pic_" + argument;
      EXPECT_EQ(file_bytes(text), reference.first) << "the text layer";
      EXPECT_EQ(file_bytes(picture), reference.second) << "the picture layer";
    }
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

// A kernel without Landlock, seccomp and pidfds, as the program meets it:
// each of their calls fails as it does where they are missing. The program
// runs as it did before the walls, and says nothing about them.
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
    for (const char *call : {"landlock_create_ruleset", "landlock_add_rule",
                             "landlock_restrict_self", "seccomp", "pidfd_open"})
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

// ---- A helper that fails: the page is unread, saying why, and nothing stays.

TEST(Walls, HelperThatFailsLeavesThePageUnreadAndNothingBehind) {
  // The address sanitizer catches the fault itself and aborts.
#if defined(__SANITIZE_ADDRESS__)
  const std::string segv_said = "the decoder was killed by signal 6 \\(Aborted\\)";
  const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const std::string segv_said = "the decoder was killed by signal 6 \\(Aborted\\)";
  const bool sanitized = true;
#else
  const std::string segv_said = "the decoder was killed by signal 11 \\(Segmentation fault\\)";
  const bool sanitized = false;
#endif
#else
  const std::string segv_said = "the decoder was killed by signal 11 \\(Segmentation fault\\)";
  const bool sanitized = false;
#endif
  struct Case {
    std::string fault;
    std::string said;  // the line after "splitlayers: page.tif: cannot read: ", a pattern
    std::vector<std::string> settings{};
  };
  const Case cases[] = {
      {"segv", segv_said},
      {"xcpu", "the decoder used up its [0-9]+ seconds of processor time"},
      {"hang", "the decoder took longer than 1 seconds", {"WALLS_DEADLINE=1"}},
      {"quiet", "the decoder took longer than 1 seconds", {"WALLS_DEADLINE=1"}},
      {"exit", "the decoder ended without a report \\(exit status 3\\)"},
      {"garbage", "the decoder's report is not valid: not a report"},
      // The largest error number a report may carry, known to no system,
      // and one past it.
      {"errno", "bad strip", {"WALLS_ERRNO=4095"}},
      {"errno",
       "the decoder's report is not valid: a malformed outcome of the page",
       {"WALLS_ERRNO=4096"}},
      // A true report, then a helper that fails all the same.
      {"exit after", "the decoder failed after its report \\(exit status 3\\)"},
      {"abort after", "the decoder was killed by signal 6 \\(Aborted\\)"},
      // Control characters, C1 controls and direction marks are gone; what
      // would have been a line of its own stays on this one, after a space.
      {"forge", "\\]0;owned\\[2J splitlayers: other.tif: split31m"},
      // Runs of white space are one space: nothing wraps to the start of a line.
      {"padded", "damaged: bad strip splitlayers: other1.tif: cannot read: damaged: bad strip"},
      {"long", std::string(397, 'x') + "\\.\\.\\."},
      {"pages", "the decoder's report is not valid: more pages than the file can hold"},
  };
  const Image page = page_of(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault + (c.settings.empty() ? "" : ", " + c.settings.front()));
    const TempDir dir;
    write(dir / "page.tif", page);
    put(dir / "txt_page.tif", "older");
    std::vector<std::string> env = c.settings;
    env.push_back(std::string("WALLS_FAULT=") + c.fault);
    const Exit r = run({FAILING_SPLITLAYERS, "page.tif"}, dir.path(), env);
    EXPECT_EQ(r.status, 1);
    // A sanitizer's own report, on the same standard error, comes before the line.
    const std::regex line("splitlayers: page.tif: cannot read: " + c.said + "\n");
    EXPECT_TRUE(
        sanitized
            ? std::regex_search(
                  r.err, std::regex("(^|\n)splitlayers: page.tif: cannot read: " + c.said + "\n$"))
            : std::regex_match(r.err, line))
        << r.err;
    EXPECT_EQ(dir.entries(), (Names{"page.tif", "txt_page.tif"}));
    EXPECT_EQ(slurp(dir / "txt_page.tif"), "older");
  }
  // A report of layers that its files do not bear out: neither is put in place.
  const TempDir dir;
  write(dir / "page.tif", page);
  const Exit r = run({FAILING_SPLITLAYERS, "page.tif"}, dir.path(), {"WALLS_FAULT=lie"});
  EXPECT_EQ(r.status, 1);
  const std::string why = ": the decoder's account of the layer does not match its file";
  EXPECT_EQ(lines(r.err),
            (Names{"splitlayers: txt_page.tif: cannot write the text layer" + why,
                   "splitlayers: pic_page.tif: cannot write the picture layer" + why}));
  EXPECT_EQ(dir.entries(), Names{"page.tif"});
}

// ---- A wait whose poll() fails for good: the program goes on looking for
// the helper's end, within the same deadline.

namespace {

// The program run as `run` does, with the system calls `failing` failing
// with `error`, as a kernel or a host's own filter may make them fail; ended
// (and said so) when it outlives `most_seconds`.
Exit run_where_calls_fail(const std::vector<std::string> &argv, const std::string &cwd,
                          const std::vector<std::string> &extra_env,
                          const std::vector<const char *> &failing, int error,
                          int most_seconds = 60) {
  const TempDir capture;
  const std::string err_path = capture / "err";
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string &e : extra_env) env.push_back(const_cast<char *>(e.c_str()));
  env.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (null < 0 || err < 0 || chdir(cwd.c_str()) != 0 || filter == nullptr || dup2(null, 0) != 0 ||
        dup2(null, 1) != 1 || dup2(err, 2) != 2)
      _exit(125);
    for (const char *call : failing) {
      const int number = seccomp_syscall_resolve_name(call);
      if (number != __NR_SCMP_ERROR &&
          seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), number, 0) != 0)
        _exit(124);
    }
    if (seccomp_load(filter) != 0) _exit(123);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  Exit result;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(most_seconds);
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (waited != pid) {
    kill(pid, SIGKILL);  // its helper goes with it
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "still running after " << most_seconds << " seconds";
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = slurp(err_path);
  return result;
}

}  // namespace

TEST(Walls, AWaitWhosePollFailsStillReadsTheReportAndKeepsItsDeadline) {
  if (!kernel_has_seccomp()) GTEST_SKIP() << "this kernel has no seccomp";
  struct Case {
    const char *fault;
    int status;
    std::string err;
    std::vector<std::string> settings{};
  };
  const std::string said = "splitlayers: page.tif: cannot read: ";
  const Case cases[] = {
      {"", 0, ""},
      {"hang", 1, said + "the decoder took longer than 1 seconds\n", {"WALLS_DEADLINE=1"}},
      {"quiet", 1, said + "the decoder took longer than 1 seconds\n", {"WALLS_DEADLINE=1"}},
      {"garbage", 1, said + "the decoder's report is not valid: not a report\n"},
  };
  const Image page = page_of(3);
  for (const Case &c : cases) {
    for (const int error : {ENOMEM, EINVAL}) {
      SCOPED_TRACE(std::string(c.fault) + ", poll failing with " + std::strerror(error));
      const TempDir dir;
      write(dir / "page.tif", page);
      std::vector<std::string> env = c.settings;
      if (c.fault[0] != '\0') env.push_back(std::string("WALLS_FAULT=") + c.fault);
      const Exit r = run_where_calls_fail({FAILING_SPLITLAYERS, "page.tif"}, dir.path(), env,
                                          {"poll", "ppoll", "ppoll_time64"}, error);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err, c.err);
      if (c.status == 0) {
        EXPECT_EQ(check_text_layer(page, dir / "txt_page.tif"), "");
        EXPECT_EQ(check_picture_layer(page, dir / "pic_page.tif"), "");
      } else {
        EXPECT_EQ(dir.entries(), Names{"page.tif"});
      }
    }
  }
}

// A helper's layers are no larger than the pixels it reports can need (Group
// 4's and LZW's worst cases), of a page no larger than its file allows:
// junk up to that bound is put in place as the layers (wrong pixels are all
// a helper can give), a byte more, or a page larger, and nothing is.
TEST(Walls, LayersLargerThanTheirPixelsCanNeedAreRefused) {
  const Image page = page_of(3);
  struct Case {
    const char *fault;
    const char *said;  // after "cannot read: the decoder's report is not valid: "; "": split
  } cases[] = {
      {"fill", ""},
      {"bloat-text", "a text layer larger than 40 x 30 pixels can need"},
      {"bloat-picture", "a picture layer larger than 40 x 30 pixels can need"},
      {"wide", "a page larger than its file allows"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    const TempDir dir;
    write(dir / "page.tif", page);
    const Exit r =
        run({FAILING_SPLITLAYERS, "page.tif"}, dir.path(), {std::string("WALLS_FAULT=") + c.fault});
    if (*c.said == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"}));
      EXPECT_EQ(fs::file_size(dir / "txt_page.tif"), brellum::text_layer_most_bytes(40, 30));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("splitlayers: page.tif: cannot read: the decoder's report is "
                                 "not valid: ") +
                         c.said + "\n");
    EXPECT_EQ(dir.entries(), Names{"page.tif"});
  }
}

// ---- The helper as it runs, seen from outside while it is stopped in its
// first save: what it holds, what it may do, and what it knows.

namespace {

std::string proc(pid_t pid, const std::string &file) {
  return slurp("/proc/" + std::to_string(pid) + "/" + file);
}

std::string field(const std::string &text, const std::string &name) {
  for (const std::string &line : lines(text))
    if (line.rfind(name + ":", 0) == 0) {
      const auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  return "(none)";
}

pid_t stopped_child_of(pid_t parent) {
  for (int tries = 0; tries < 2000; ++tries) {
    for (const auto &entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == parent && state == 'T') return std::stoi(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace

TEST(Walls, HelperHoldsOnlyItsDescriptorsAndItsLimits) {
  const std::string missing = missing_walls();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const TempDir dir;
  const Image image = page_of(3);
  write(dir / "page.tif", image);
  const std::uint64_t page_size = fs::file_size(dir / "page.tif");
  const int log = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);  // inherited
  ASSERT_GE(log, 0);
  // The program's standard error is a pipe, as under a pager or a log
  // collector: the helper gets none of it.
  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  struct Reader {
    int fd;
    ~Reader() { close(fd); }
  } errors_read{errors[0]};
  setenv("SECRET_TOKEN", "do not pass on", 1);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(dir.path().c_str()) != 0 || dup2(null, 1) != 1 || dup2(errors[1], 2) != 2)
      _exit(125);
    setenv("BRELLUM_TEST_STOP_IN_SAVE", "1", 1);
    execl(FAILING_SPLITLAYERS, FAILING_SPLITLAYERS, "page.tif", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(log);
  close(errors[1]);
  unsetenv("SECRET_TOKEN");
  const pid_t helper = stopped_child_of(program);
  // Let go, the helper finishes the split.
  struct Resume {
    pid_t helper, program;
    int status = -1;
    ~Resume() {
      if (helper > 0) kill(helper, SIGCONT);
      waitpid(program, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  } resume{helper, program};
  ASSERT_NE(helper, 0) << "the helper never stopped in its save";

  // Its descriptors: /dev/null, the page read-only, the layers' files, the pipe.
  std::map<int, std::string> held;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(helper) + "/fd", error))
    held[std::stoi(entry.path().filename())] = fs::read_symlink(entry.path()).string();
  if (error) GTEST_SKIP() << "this user may not look into the helper: " << error.message();
  ASSERT_EQ(held.size(), 7u) << testing::PrintToString(held);
  for (const int fd : {0, 1}) EXPECT_EQ(held[fd], "/dev/null") << fd;
#ifdef BRELLUM_SANITIZED
  // Sanitizer reports are the one thing the helper may print, in those builds.
  EXPECT_EQ(held[2].rfind("pipe:", 0), 0u) << held[2];
#else
  EXPECT_EQ(held[2], "/dev/null");
#endif
  EXPECT_EQ(held[3], fs::canonical(dir / "page.tif").string());
  for (const int fd : {4, 5})  // unnamed files beside the targets
    EXPECT_EQ(held[fd].rfind(fs::canonical(dir.path()).string() + "/#", 0), 0u) << held[fd];
  EXPECT_EQ(held[6].rfind("pipe:", 0), 0u) << held[6];
  const std::string page_flags = field(proc(helper, "fdinfo/3"), "flags");
  EXPECT_EQ(std::stoi(page_flags, nullptr, 8) & O_ACCMODE, O_RDONLY) << page_flags;

  // Its walls and its session.
  const std::string status = proc(helper, "status");
  EXPECT_EQ(field(status, "Seccomp"), "2");
  EXPECT_EQ(field(status, "NoNewPrivs"), "1");
  // No capability, whoever started it; the bounding set emptied where the
  // program could (root).
  const auto sets = capabilities_of(status);
  for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(sets.count(set), 1u) << set;
    if (sets.count(set) != 0) {
      EXPECT_EQ(std::stoull(sets.at(set), nullptr, 16), 0u) << set;
    }
  }
  const auto own = capabilities_of(slurp("/proc/self/status"));
  constexpr std::uint64_t setpcap = std::uint64_t{1} << CAP_SETPCAP;
  if (own.count("CapEff") != 0 && (std::stoull(own.at("CapEff"), nullptr, 16) & setpcap) != 0) {
    ASSERT_EQ(sets.count("CapBnd"), 1u);
    EXPECT_EQ(std::stoull(sets.at("CapBnd"), nullptr, 16), 0u);
  }
  EXPECT_EQ(getsid(helper), helper) << "a session of its own, without a terminal";

#ifndef BRELLUM_SANITIZED
  // Not dumpable: another process of the user, without capabilities as a
  // user's processes are, may not look into it (its environment, its
  // memory). The sanitizers' builds keep it dumpable.
  const pid_t peer = fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    if (!drop_capabilities()) _exit(3);
    const std::string environment = "/proc/" + std::to_string(helper) + "/environ";
    const int fd = open(environment.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno == EACCES || errno == EPERM ? 1 : 2);
  }
  int looked = 0;
  ASSERT_EQ(waitpid(peer, &looked, 0), peer);
  EXPECT_TRUE(WIFEXITED(looked) && WEXITSTATUS(looked) == 1)
      << "another process of the user looked into the helper: " << looked;
#endif

  // Nothing of the user's environment.
  EXPECT_EQ(proc(helper, "environ").find("SECRET_TOKEN"), std::string::npos);

  // Its limits, from the page's size.
  const std::string limits = proc(helper, "limits");
  const auto limit = [&](const std::string &name) {
    for (const std::string &line : lines(limits))
      if (line.rfind(name, 0) == 0) {
        std::istringstream values(line.substr(name.size()));
        std::string soft;
        values >> soft;
        return soft;
      }
    return std::string("(none)");
  };
  const auto bounded = [&](const std::string &name, std::uint64_t least, std::uint64_t most) {
    const std::string soft = limit(name);
    ASSERT_NE(soft.find_first_of("0123456789"), std::string::npos) << name << ": " << soft;
    EXPECT_GE(std::stoull(soft), least) << name;
    EXPECT_LE(std::stoull(soft), most) << name;
  };
  EXPECT_EQ(limit("Max core file size"), "0");
  EXPECT_EQ(limit("Max open files"), "16");
  // Room for the layers of a page this small, and no more than its bound.
  constexpr std::uint64_t mib = 1 << 20;
  bounded("Max file size", 20 * page_size, 200 * mib);
#ifdef BRELLUM_SANITIZED
  bounded("Max cpu time", 1, 1000);
#else
  bounded("Max cpu time", 1, 100);
  bounded("Max address space", 100 * mib, 2048 * mib);
#endif
}

// ---- The helper started otherwise than by its program: it does nothing
// (no split, no report) and exits with status 2.

namespace {

struct Started {
  int status = -1;
  std::string report;
};

// The helper at `helper` with `arguments`, started as its program starts it:
// /dev/null, then the page, the layers' files and the report's pipe.
Started start_helper(const std::string &helper, const Names &arguments, const std::string &page,
                     const std::string &text, const std::string &picture) {
  const int given[3] = {open(page.c_str(), O_RDONLY | O_CLOEXEC),
                        open(text.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600),
                        open(picture.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  int report[2];
  if (given[0] < 0 || given[1] < 0 || given[2] < 0 || pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot open the helper's files");
  // Above the numbers they go to, so that putting one in place overwrites none.
  int high[4];
  for (int i = 0; i < 4; ++i) high[i] = fcntl(i < 3 ? given[i] : report[1], F_DUPFD_CLOEXEC, 20);
  std::vector<char *> argv{const_cast<char *>(helper.c_str())};
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2) _exit(125);
    for (int i = 0; i < 4; ++i)
      if (high[i] < 0 || dup2(high[i], 3 + i) != 3 + i) _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (const int fd : {given[0], given[1], given[2], report[1], high[0], high[1], high[2], high[3]})
    close(fd);
  Started started;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    started.report.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  started.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return started;
}

}  // namespace

TEST(Walls, HelperStartedWronglyDoesNothing) {
  const std::string helper = (fs::path(SPLITLAYERS).parent_path() / "splitlayers-walled").string();
  ASSERT_TRUE(exists(helper)) << helper;
  const std::string me = std::to_string(getpid());
  struct Case {
    const char *name;
    Names arguments;
    int status;
  };
  const Case cases[] = {
      {"as its program starts it", {"1", "tp", me, "page.tif"}, 0},
      {"another version of the protocol", {"2", "tp", me, "page.tif"}, 2},
      {"the version spelt otherwise", {"01", "tp", me, "page.tif"}, 2},
      {"another parent", {"1", "tp", "1", "page.tif"}, 2},
      {"the parent spelt otherwise", {"1", "tp", "0" + me, "page.tif"}, 2},
      {"no parent", {"1", "tp", "", "page.tif"}, 2},
      {"an argument short", {"1", "tp", me}, 2},
      {"an argument over", {"1", "tp", me, "page.tif", "more"}, 2},
  };
  const Image image = page_of(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write(dir / "page.tif", image);
    const Started started =
        start_helper(helper, c.arguments, dir / "page.tif", dir / "text", dir / "picture");
    EXPECT_EQ(started.status, c.status);
    EXPECT_EQ(started.report.empty(), c.status != 0) << started.report.size();
    EXPECT_EQ(fs::file_size(dir / "text") == 0, c.status != 0);
    EXPECT_EQ(fs::file_size(dir / "picture") == 0, c.status != 0);
  }
}

// ---- What the program makes durable: each layer before its name, the
// folder after it, a device where it stands.

TEST(Walls, LayersFoldersAndDevicesAreSynced) {
  const TempDir root;
  const std::string work = root / "work";
  fs::create_directories(work + "/store");
  write(work + "/page.tif", page_of(3));
  // The text layer goes to a device, the picture layer into another folder.
  fs::create_symlink("/dev/null", work + "/txt_page.tif");
  fs::create_symlink("store/picture.tif", work + "/pic_page.tif");
  const std::string record = root / "syncs";
  const Exit r =
      run({SPLITLAYERS, "page.tif"}, work, {"LD_PRELOAD=" SYNC_RECORDER, "SYNC_RECORD=" + record});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto id = [](const std::string &path) {
    const struct stat st = status_of(path);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  const Names syncs = lines(slurp(record));
  const auto at = [&](const std::string &line) {
    return static_cast<std::size_t>(std::find(syncs.begin(), syncs.end(), line) - syncs.begin());
  };
  const auto device = at("device " + id("/dev/null"));
  const auto layer = at("file " + id(work + "/store/picture.tif"));
  const auto folder = at("folder " + id(work + "/store"));
  const std::size_t end = syncs.size();
  EXPECT_LT(device, end) << "the device is not synced\n" << testing::PrintToString(syncs);
  EXPECT_LT(layer, end) << "the picture layer is not synced\n" << testing::PrintToString(syncs);
  EXPECT_LT(folder, end) << "its folder is not synced\n" << testing::PrintToString(syncs);
  EXPECT_LT(layer, folder);
}
