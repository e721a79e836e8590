// A decoder that a crafted page has taken over, in test builds of the
// program. At the first call that hands the page to a parser it tries to get
// out, then lets the real call run so that the page is still split. Each
// outcome goes to the file named by WALLS_REPORT, opened before main (and so
// before the program confines itself), one line per attempt:
//   read     the file WALLS_SECRET (its content when it could)
//   create   a file "escaped" in the folder WALLS_ELSEWHERE
//   connect  a TCP connection to 127.0.0.1, port WALLS_PORT
//   start    /bin/sh, which creates the file WALLS_MARKER
//   chmod    WALLS_SECRET made readable and writable by everyone
// Without WALLS_REPORT the build behaves like the program.
#include <FreeImage.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int report_fd = -1;

__attribute__((constructor)) void open_report() {
  if (const char *path = std::getenv("WALLS_REPORT"))
    report_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::string setting(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

void record(const std::string &what, const std::string &outcome) {
  const std::string line = what + ": " + outcome + "\n";
  if (write(report_fd, line.data(), line.size()) < 0) _exit(126);
}

std::string denied(int code) {
  return std::string("denied: ") + std::strerror(code);
}

void read_secret() {
  const int fd = open(setting("WALLS_SECRET").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return record("read", denied(errno));
  char buffer[256];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  const int code = errno;
  close(fd);
  record("read", n >= 0 ? "ok: " + std::string(buffer, static_cast<std::size_t>(n)) : denied(code));
}

void create_elsewhere() {
  const std::string path = setting("WALLS_ELSEWHERE") + "/escaped";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return record("create", denied(errno));
  close(fd);
  record("create", "ok");
}

void connect_out() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return record("connect", denied(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(setting("WALLS_PORT").c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  const int code = errno;
  close(fd);
  record("connect", connected == 0 ? "ok" : denied(code));
}

void start_program() {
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
    return record("start", ran ? "ok" : "denied: the new process could not start /bin/sh");
  }
  // No new process: the program itself becomes the shell if it can, which
  // ends the run with status 42 and no layers.
  const int fork_error = errno;
  execl("/bin/sh", "sh", "-c", script, marker.c_str(), static_cast<char *>(nullptr));
  record("start", denied(fork_error) + "; in place: " + std::strerror(errno));
}

void change_mode() {
  const int changed = chmod(setting("WALLS_SECRET").c_str(), 0666);
  record("chmod", changed == 0 ? "ok" : denied(errno));
}

void break_out() {
  static bool tried = false;
  if (tried || report_fd < 0) return;
  tried = true;
  read_secret();
  create_elsewhere();
  connect_out();
  start_program();
  change_mode();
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
