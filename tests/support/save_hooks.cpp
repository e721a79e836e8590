/*
 * Overrides fsync, fdatasync, rename, renameat, renameat2 and FreeImage_SaveToHandle with
 * same-named extern "C" functions. Each override reports to save_hooks and then forwards to the
 * next definition found through dlsym(RTLD_NEXT). Sync and rename calls go into one list, guarded
 * by a mutex, and only between start_recording and stop_recording. A sync can be refused through
 * refuse_sync, and the FreeImage override runs in_save just before or just after the real save.
 */
#include "save_hooks.h"

#include <FreeImage.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace save_hooks {

std::function<int(const Call &)> refuse_sync;
std::function<void()> in_save;
bool before_writing = false;

namespace {

std::mutex lock;
bool recording = false;
std::vector<Call> calls;

template <typename F>
F real(const char *name) {
  // RTLD_NEXT looks up the next definition after this object, so the call reaches the C library or
  // FreeImage rather than these overrides again.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string path_of_fd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  // readlink does not terminate the buffer, so the returned length bounds the string; when it
  // fails the path is empty.
  const ssize_t length = readlink(link, target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// `path` as the system resolves it against `dir_fd`, made absolute.
std::string absolute(int dir_fd, const char *path) {
  // lexically_normal folds "." and ".." without touching the file system, so the result does not
  // depend on the file still existing.
  if (path[0] == '/') return std::filesystem::path(path).lexically_normal();
  const std::string base =
      dir_fd == AT_FDCWD ? std::filesystem::current_path().string() : path_of_fd(dir_fd);
  return (std::filesystem::path(base) / path).lexically_normal();
}

// Records the sync of `fd`; returns the errno value it must fail with, or 0.
int on_sync(int fd) {
  const std::lock_guard<std::mutex> held(lock);
  // Outside recording nothing is stored and refuse_sync is not asked, so every sync runs.
  if (!recording) return 0;
  Call call{Call::sync, path_of_fd(fd), {}};
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    call.inode = st.st_ino;
    // Only regular files get a size; a folder sync keeps -1.
    if (S_ISREG(st.st_mode)) call.size = st.st_size;
  }
  calls.push_back(call);
  // The hook runs with the mutex held, so calling start_recording or stop_recording from it would
  // deadlock on the non-recursive mutex.
  return refuse_sync ? refuse_sync(call) : 0;
}

void on_rename(int from_dir, const char *from, int to_dir, const char *to) {
  const std::lock_guard<std::mutex> held(lock);
  if (!recording) return;
  Call call{Call::rename, absolute(from_dir, from), absolute(to_dir, to)};
  struct stat st {};
  // The inode is read from the old name before the real rename runs; AT_SYMLINK_NOFOLLOW stats a
  // link itself rather than its target.
  if (fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0) call.inode = st.st_ino;
  calls.push_back(call);
}

}  // namespace

void start_recording() {
  const std::lock_guard<std::mutex> held(lock);
  calls.clear();
  // Clearing the hook here keeps a refuse_sync set by one test from failing syncs in the next.
  refuse_sync = nullptr;
  recording = true;
}

std::vector<Call> stop_recording() {
  const std::lock_guard<std::mutex> held(lock);
  recording = false;
  // Moving out leaves calls in a valid but unspecified state; start_recording clears it before it
  // is used again.
  return std::move(calls);
}

}  // namespace save_hooks

using save_hooks::real;

extern "C" {

int fsync(int fd) {
  // A nonzero code fails the call with that errno, and the real fsync is never made.
  if (const int code = save_hooks::on_sync(fd)) {
    errno = code;
    return -1;
  }
  return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  if (const int code = save_hooks::on_sync(fd)) {
    errno = code;
    return -1;
  }
  return real<int (*)(int)>("fdatasync")(fd);
}

int rename(const char *from, const char *to) {
  save_hooks::on_rename(AT_FDCWD, from, AT_FDCWD, to);
  return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  save_hooks::on_rename(from_dir, from, to_dir, to);
  return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
                                                                         to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  save_hooks::on_rename(from_dir, from, to_dir, to);
  return real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(
      from_dir, from, to_dir, to, flags);
}

BOOL DLL_CALLCONV FreeImage_SaveToHandle(FREE_IMAGE_FORMAT fif, FIBITMAP *dib, FreeImageIO *io,
                                         fi_handle handle, int flags) {
  // before_writing selects exactly one of the two points. If the hook throws here, the real save
  // never starts; if it throws after, the saved result is discarded.
  if (save_hooks::in_save && save_hooks::before_writing) save_hooks::in_save();
  const BOOL saved = real<BOOL (*)(FREE_IMAGE_FORMAT, FIBITMAP *, FreeImageIO *, fi_handle, int)>(
      "FreeImage_SaveToHandle")(fif, dib, io, handle, flags);
  if (save_hooks::in_save && !save_hooks::before_writing) save_hooks::in_save();
  return saved;
}

}  // extern "C"
