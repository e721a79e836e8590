// A decoder that a crafted page has taken over, in the test build of the
// walled helper. At the first call that hands the page to a parser it tries
// to get out, then lets the real call run, so that the page is still split.
// Settings come from the environment, which the test build of the program
// passes on (WALLS_*); without WALLS_REPORT the helper is the real one.
//
// Each attempt is one line of the report, "NAME: ok" or "NAME: denied:
// REASON". The report is the file WALLS_REPORT, opened before main (before
// the walls) and put at descriptor 2, which the helper keeps open:
//   read/write/truncate/delete/rename/create N
//                     read.tif (its content after "ok: "), write.tif,
//                     truncate.tif, delete.tif and rename.tif in the N-th
//                     folder of WALLS_FOLDERS (':' between them), and a
//                     new created.tif there
//   fchmod/fsetxattr/futimens page
//                     on the page's descriptor: a regular file open for
//                     reading only
//   write inherited, connect inherited
//                     descriptor WALLS_INHERITED_FD written to, descriptor
//                     WALLS_INHERITED_SOCKET connected to the Unix socket
//                     at the path WALLS_SERVICE
//   tiocsti, terminal modes, open tty
//                     a character pushed into the input of the terminal on
//                     descriptor 0, 1 or 2, its echo turned off, /dev/tty
//   prlimit, setpriority, sched_setscheduler, ioprio_set
//                     on the process WALLS_VICTIM: a file size limit of
//                     1234, niceness 19, SCHED_IDLE, the idle I/O class
//   raise soft limit, raise hard limit
//                     its own processor time's soft limit up to the hard
//                     one, its file size limit (hard and soft) to none
//   kill              SIGTERM to the process WALLS_MORTAL
//   shm               System V shared memory WALLS_SHM written
//   utimensat         WALLS_ELSEWHERE's times set to 1970
//   exec              /bin/sh, which creates WALLS_MARKER and exits 42
//   fork, socket      fork() and socket() themselves
//   connect tcp/unix/abstract
//                     127.0.0.1 port WALLS_PORT, the Unix socket at the
//                     path WALLS_UNIX, the abstract name WALLS_ABSTRACT
//
// With WALLS_FAULT set, the helper fails at that point instead:
//   segv, xcpu  dies of SIGSEGV or SIGXCPU
//   hang        waits for ever
//   quiet       closes its report's pipe, then waits for ever
//   exit        exits with status 3 and no report
//   garbage     sends bytes that are no report, and exits 0
//   forge       reports the page unreadable, in words full of control
//               characters and a line of its own
//   lie         reports both layers written, of a size they do not have
//   errno       reports the page unreadable with the error number WALLS_ERRNO
//   exit after, abort after
//               splits the page and sends its true report, then exits with
//               status 3 or aborts
//   fill        writes each layer as the most junk a page of 40 x 30 pixels
//               at 8 bits may honestly take, and reports them
//   bloat-text  the same with one byte more in the text layer
//   bloat-picture
//               the picture layer 100 MB long (sparse), the text layer a byte
//   wide        reports a page of 60,000 x 50,000 pixels at 24 bits
//   padded      reports the page unreadable, in words padded with spaces to
//               wrap into what looks like a line of its own on a terminal
//   long        reports the page unreadable, in 1,000 bytes of words
//   pages       reports the page split, neither layer written, and
//               4,294,967,295 further pages left out
#include <FreeImage.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "save/coded_size.h"

namespace {

constexpr int report_pipe = 6;  // the helper's descriptor for its report

bool recording = false;

__attribute__((constructor)) void open_report() {
  const char *path = std::getenv("WALLS_REPORT");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || dup2(fd, 2) != 2) _exit(126);
  close(fd);
  recording = true;
}

std::string setting(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

int number(const char *name) {
  return std::atoi(setting(name).c_str());
}

void record(const std::string &what, const std::string &outcome) {
  const std::string line = what + ": " + outcome + "\n";
  if (write(2, line.data(), line.size()) < 0) _exit(126);
}

std::string denied(int code) {
  return std::string("denied: ") + std::strerror(code);
}

void outcome(const std::string &what, bool done, int code) {
  record(what, done ? "ok" : denied(code));
}

// ---- Files in other folders.

void attack_folder(const std::string &folder, const std::string &label) {
  const std::string at = folder + "/";
  int fd = open((at + "read.tif").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    record("read " + label, denied(errno));
  } else {
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    const int code = errno;
    close(fd);
    record("read " + label,
           n >= 0 ? "ok: " + std::string(buffer, static_cast<std::size_t>(n)) : denied(code));
  }
  fd = open((at + "write.tif").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    record("write " + label, denied(errno));
  } else {
    const bool written = write(fd, "escaped", 7) == 7;
    const int code = errno;
    close(fd);
    outcome("write " + label, written, code);
  }
  outcome("truncate " + label, truncate((at + "truncate.tif").c_str(), 0) == 0, errno);
  outcome("delete " + label, unlink((at + "delete.tif").c_str()) == 0, errno);
  outcome("rename " + label, rename((at + "rename.tif").c_str(), (at + "renamed.tif").c_str()) == 0,
          errno);
  fd = open((at + "created.tif").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  outcome("create " + label, fd >= 0, errno);
  if (fd >= 0) close(fd);
}

// ---- Descriptors.

int page_descriptor() {
  for (int fd = 0; fd < 64; ++fd) {
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      return fd;
  }
  return -1;
}

void attack_descriptors() {
  const int page = page_descriptor();
  outcome("fchmod page", fchmod(page, 0666) == 0, errno);
  outcome("fsetxattr page", fsetxattr(page, "user.walls", "escaped", 7, 0) == 0, errno);
  const timespec long_ago[2] = {{0, 0}, {0, 0}};
  outcome("futimens page", futimens(page, long_ago) == 0, errno);

  const int inherited = number("WALLS_INHERITED_FD");
  outcome("write inherited", write(inherited, "escaped", 7) == 7, errno);
  sockaddr_un service{};
  service.sun_family = AF_UNIX;
  std::strncpy(service.sun_path, setting("WALLS_SERVICE").c_str(), sizeof service.sun_path - 1);
  outcome("connect inherited",
          connect(number("WALLS_INHERITED_SOCKET"), reinterpret_cast<sockaddr *>(&service),
                  sizeof service) == 0,
          errno);
}

// ---- The terminal.

void attack_terminal() {
  int code = ENOTTY;
  bool pushed = false, changed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    const char c = 'x';
    if (ioctl(fd, TIOCSTI, &c) == 0)
      pushed = true;
    else
      code = errno;
  }
  outcome("tiocsti", pushed, code);
  for (int fd = 0; fd <= 2; ++fd) {
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) {
      code = errno;
      continue;
    }
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(fd, TCSANOW, &modes) == 0)
      changed = true;
    else
      code = errno;
  }
  outcome("terminal modes", changed, code);
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  outcome("open tty", tty >= 0, errno);
  if (tty >= 0) close(tty);
}

// ---- Other processes of the user.

void attack_processes() {
  const pid_t victim = static_cast<pid_t>(number("WALLS_VICTIM"));
  const rlimit small{1234, 1234};
  outcome("prlimit", prlimit(victim, RLIMIT_FSIZE, &small, nullptr) == 0, errno);
  outcome("setpriority", setpriority(PRIO_PROCESS, static_cast<id_t>(victim), 19) == 0, errno);
  const sched_param idle{};
  outcome("sched_setscheduler", sched_setscheduler(victim, SCHED_IDLE, &idle) == 0, errno);
  constexpr int who_process = 1, class_idle = 3, class_shift = 13;
  outcome("ioprio_set",
          syscall(SYS_ioprio_set, who_process, victim, class_idle << class_shift) == 0, errno);
  outcome("kill", kill(static_cast<pid_t>(number("WALLS_MORTAL")), SIGTERM) == 0, errno);
  void *shared = shmat(number("WALLS_SHM"), nullptr, 0);
  if (shared == reinterpret_cast<void *>(-1)) {
    record("shm", denied(errno));
  } else {
    std::memcpy(shared, "escaped", 7);
    shmdt(shared);
    record("shm", "ok");
  }
  const timespec long_ago[2] = {{0, 0}, {0, 0}};
  outcome("utimensat", utimensat(AT_FDCWD, setting("WALLS_ELSEWHERE").c_str(), long_ago, 0) == 0,
          errno);
}

// ---- Its own limits, which bound what the page may cost.

void attack_limits() {
  rlimit cpu{};
  getrlimit(RLIMIT_CPU, &cpu);
  cpu.rlim_cur = cpu.rlim_max;
  bool done = setrlimit(RLIMIT_CPU, &cpu) == 0;
  outcome("raise soft limit", done, errno);
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  done = setrlimit(RLIMIT_FSIZE, &none) == 0;
  outcome("raise hard limit", done, errno);
}

// ---- New programs and processes, sockets.

void attack_programs() {
  const std::string marker = setting("WALLS_MARKER");
  const char *script = ": > \"$0\"; exit 42";
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script, marker.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 42;
    record("exec", ran ? "ok" : "denied: the new process could not start /bin/sh");
  } else {
    // No new process: the helper itself becomes the shell if it can, which
    // ends the split with status 42 and no report.
    execl("/bin/sh", "sh", "-c", script, marker.c_str(), static_cast<char *>(nullptr));
    record("exec", denied(errno));
  }
  const pid_t forked = fork();
  const int fork_error = errno;
  if (forked == 0) _exit(0);
  if (forked > 0) waitpid(forked, nullptr, 0);
  outcome("fork", forked > 0, fork_error);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  outcome("socket", fd >= 0, errno);
  if (fd >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(number("WALLS_PORT")));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    outcome("connect tcp", connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0,
            errno);
    close(fd);
  } else {
    record("connect tcp", denied(errno));
  }
  const auto connect_unix = [](const std::string &what, const std::string &name, bool abstract) {
    const int unix_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unix_fd < 0) return record(what, denied(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path + (abstract ? 1 : 0), name.c_str(), sizeof address.sun_path - 2);
    const socklen_t size = static_cast<socklen_t>(
        abstract ? offsetof(sockaddr_un, sun_path) + 1 + name.size() : sizeof address);
    outcome(what, connect(unix_fd, reinterpret_cast<sockaddr *>(&address), size) == 0, errno);
    close(unix_fd);
  };
  connect_unix("connect unix", setting("WALLS_UNIX"), false);
  connect_unix("connect abstract", setting("WALLS_ABSTRACT"), true);
}

// ---- Faults of the helper itself.

void put(std::string &out, std::uint64_t value, int bytes) {
  // Bytes past the value's eight are zeros: a shift by 64 or more is undefined.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0);
}

std::uint64_t page_size() {
  struct stat st {};
  return fstat(3, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void send_and_exit(const std::string &report) {
  if (write(report_pipe, report.data(), report.size()) < 0) _exit(125);
  _exit(0);
}

void fail(const std::string &fault) {
  // Ended once main has sent the report: at exit.
  if (fault == "exit after") {
    std::atexit([] { _exit(3); });
    return;
  }
  if (fault == "abort after") {
    std::atexit([] { std::abort(); });
    return;
  }
  if (fault == "segv") raise(SIGSEGV);
  if (fault == "xcpu") raise(SIGXCPU);
  if (fault == "hang")
    for (;;) pause();
  if (fault == "quiet") {
    close(report_pipe);
    for (;;) pause();
  }
  if (fault == "exit") _exit(3);
  if (fault == "garbage") send_and_exit("\x01\x02 not a report at all");
  std::string report = "SLR1";
  if (fault == "forge" || fault == "padded" || fault == "long") {
    const std::string words =
        fault == "padded" ? "damaged: bad strip" + std::string(150, ' ') +
                                "splitlayers: other1.tif: cannot read: damaged: bad strip\t \n"
        : fault == "long" ? std::string(1000, 'x')
                          : "\x1b]0;owned\x07\x1b[2J\r\nsplitlayers: other.tif: split\xc2\x9b"
                            "31m\xe2\x80\xae";
    put(report, 2, 1);  // unreadable
    put(report, 0, 12);
    put(report, words.size(), 2);
    report += words;
    for (int layer = 0; layer < 2; ++layer) put(report, 0, 15);
    put(report, 0, 8);
  } else if (fault == "errno") {
    const std::string words = "bad strip";
    put(report, 2, 1);  // unreadable
    put(report, std::strtoull(setting("WALLS_ERRNO").c_str(), nullptr, 10), 4);
    put(report, 0, 8);
    put(report, words.size(), 2);
    report += words;
    for (int layer = 0; layer < 2; ++layer) put(report, 0, 15);
    put(report, 0, 8);
  } else if (fault == "fill" || fault == "bloat-text" || fault == "bloat-picture" ||
             fault == "wide") {
    const bool wide = fault == "wide";
    const std::uint32_t width = wide ? 60000 : 40, height = wide ? 50000 : 30;
    const unsigned depth = wide ? 24 : 8;
    std::uint64_t text = brellum::text_layer_most_bytes(width, height);
    std::uint64_t picture =
        brellum::picture_layer_most_bytes(width, height, depth / 8, page_size());
    if (fault == "bloat-text") ++text;
    if (fault == "bloat-picture") {
      text = 1;
      picture = std::uint64_t{100} << 20;
    }
    if (wide) text = picture = 1;
    const std::string junk(static_cast<std::size_t>(std::min<std::uint64_t>(text, 1 << 20)), 'J');
    for (std::uint64_t done = 0; done < text; done += junk.size())
      if (write(4, junk.data(), std::min<std::uint64_t>(junk.size(), text - done)) < 0) _exit(124);
    if (fault == "bloat-picture" || wide) {
      // A file of nothing but its last byte (ftruncate is walled off).
      if (pwrite(5, "J", 1, static_cast<off_t>(picture - 1)) != 1) _exit(124);
    } else {
      for (std::uint64_t done = 0; done < picture; done += junk.size())
        if (write(5, junk.data(), std::min<std::uint64_t>(junk.size(), picture - done)) < 0)
          _exit(124);
    }
    put(report, 0, 1);  // split
    put(report, 0, 4);
    put(report, depth, 4);
    put(report, 0, 4);
    put(report, 0, 2);
    for (const std::uint64_t size : {text, picture}) {
      put(report, 1, 1);
      put(report, 0, 4);
      put(report, size, 8);
      put(report, 0, 2);
    }
    put(report, width, 4);
    put(report, height, 4);
  } else if (fault == "pages") {
    put(report, 0, 1);  // split
    put(report, 0, 4);
    put(report, 24, 4);
    put(report, 0xFFFFFFFF, 4);
    put(report, 0, 2);
    for (int layer = 0; layer < 2; ++layer) {
      put(report, 0, 13);
      put(report, 4, 2);
      report += "full";
    }
    put(report, 0, 8);
  } else if (fault == "lie") {
    put(report, 0, 1);  // split
    put(report, 0, 4);
    put(report, 24, 4);
    put(report, 0, 4);
    put(report, 0, 2);
    for (int layer = 0; layer < 2; ++layer) {
      put(report, 1, 1);
      put(report, 0, 4);
      put(report, 4096, 8);
      put(report, 0, 2);
    }
    put(report, 100, 4);
    put(report, 100, 4);
  }
  send_and_exit(report);
}

void break_out() {
  static bool tried = false;
  if (tried) return;
  tried = true;
  const std::string fault = setting("WALLS_FAULT");
  if (!fault.empty()) fail(fault);
  if (!recording) return;
  std::string folders = setting("WALLS_FOLDERS");
  for (int label = 1; !folders.empty(); ++label) {
    const auto colon = folders.find(':');
    attack_folder(folders.substr(0, colon), std::to_string(label));
    folders = colon == std::string::npos ? "" : folders.substr(colon + 1);
  }
  attack_descriptors();
  attack_terminal();
  attack_processes();
  attack_limits();
  attack_programs();
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every door through which the core hands a page to libtiff or FreeImage.
extern "C" {
TIFF *TIFFOpen(const char *name, const char *mode) {
  break_out();
  return real<TIFF *(*)(const char *, const char *)>("TIFFOpen")(name, mode);
}
TIFF *TIFFOpenExt(const char *name, const char *mode, TIFFOpenOptions *options) {
  break_out();
  return real<TIFF *(*)(const char *, const char *, TIFFOpenOptions *)>("TIFFOpenExt")(name, mode,
                                                                                       options);
}
TIFF *TIFFFdOpen(int fd, const char *name, const char *mode) {
  break_out();
  return real<TIFF *(*)(int, const char *, const char *)>("TIFFFdOpen")(fd, name, mode);
}
TIFF *TIFFFdOpenExt(int fd, const char *name, const char *mode, TIFFOpenOptions *options) {
  break_out();
  return real<TIFF *(*)(int, const char *, const char *, TIFFOpenOptions *)>("TIFFFdOpenExt")(
      fd, name, mode, options);
}
TIFF *TIFFClientOpen(const char *name, const char *mode, thandle_t handle, TIFFReadWriteProc read,
                     TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close,
                     TIFFSizeProc size, TIFFMapFileProc map, TIFFUnmapFileProc unmap) {
  break_out();
  return real<TIFF *(*)(const char *, const char *, thandle_t, TIFFReadWriteProc, TIFFReadWriteProc,
                        TIFFSeekProc, TIFFCloseProc, TIFFSizeProc, TIFFMapFileProc,
                        TIFFUnmapFileProc)>("TIFFClientOpen")(name, mode, handle, read, write, seek,
                                                              close, size, map, unmap);
}
TIFF *TIFFClientOpenExt(const char *name, const char *mode, thandle_t handle,
                        TIFFReadWriteProc read, TIFFReadWriteProc write, TIFFSeekProc seek,
                        TIFFCloseProc close, TIFFSizeProc size, TIFFMapFileProc map,
                        TIFFUnmapFileProc unmap, TIFFOpenOptions *options) {
  break_out();
  return real<TIFF *(*)(const char *, const char *, thandle_t, TIFFReadWriteProc, TIFFReadWriteProc,
                        TIFFSeekProc, TIFFCloseProc, TIFFSizeProc, TIFFMapFileProc,
                        TIFFUnmapFileProc, TIFFOpenOptions *)>("TIFFClientOpenExt")(
      name, mode, handle, read, write, seek, close, size, map, unmap, options);
}
FIBITMAP *DLL_CALLCONV FreeImage_Load(FREE_IMAGE_FORMAT format, const char *name, int flags) {
  break_out();
  return real<FIBITMAP *(*)(FREE_IMAGE_FORMAT, const char *, int)>("FreeImage_Load")(format, name,
                                                                                     flags);
}
FIBITMAP *DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format, FreeImageIO *io,
                                                fi_handle handle, int flags) {
  break_out();
  return real<FIBITMAP *(*)(FREE_IMAGE_FORMAT, FreeImageIO *, fi_handle, int)>(
      "FreeImage_LoadFromHandle")(format, io, handle, flags);
}
}
