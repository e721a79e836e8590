// Preloaded into the program by a test: every fsync and fdatasync is
// recorded, as "KIND DEVICE:INODE" on a line of the file named by
// SYNC_RECORD (KIND: file, folder, device, fifo, other), then made.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void record(int fd) {
  const char *path = std::getenv("SYNC_RECORD");
  struct stat st {};
  if (path == nullptr || fstat(fd, &st) != 0) return;
  const char *kind = S_ISREG(st.st_mode)                          ? "file"
                     : S_ISDIR(st.st_mode)                        ? "folder"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "device"
                     : S_ISFIFO(st.st_mode)                       ? "fifo"
                                                                  : "other";
  char line[128];
  const int length = std::snprintf(line, sizeof line, "%s %llu:%llu\n", kind,
                                   static_cast<unsigned long long>(st.st_dev),
                                   static_cast<unsigned long long>(st.st_ino));
  const int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return;
  if (write(out, line, static_cast<std::size_t>(length)) < 0) {
  }
  close(out);
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  record(fd);
  return real<int (*)(int)>("fsync")(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  record(fd);
  return real<int (*)(int)>("fdatasync")(fd);
}
