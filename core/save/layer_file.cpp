#include "save/layer_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "save/write_all.h"

namespace brellum {

std::string directory_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string follow_links(std::string path, Failure &error) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = readlink(path.c_str(), target.data(), PATH_MAX);
    if (length < 0) {
      error = system_failure(errno);
      return {};
    }
    std::string next(target.data(), static_cast<std::size_t>(length));
    if (next.front() == '/') {
      path = next;
    } else {
      path = directory_of(path);
      path += '/';
      path += next;
    }
  }
  error = system_failure(ELOOP);
  return {};
}

namespace {

// ---- The named files alive right now, for a signal handler to remove.

// A fixed table of plain memory: a signal handler may read it, where it could
// not walk a container that another thread is changing.
enum SlotState : int { slot_free, slot_claimed, slot_live };
struct Slot {
  std::atomic<int> state{slot_free};
  char path[PATH_MAX];
};
constexpr int slot_count = 64;
Slot registry[slot_count];
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// -1 when the table is full: the save still runs, it just cannot be cleaned
// up after a signal.
int claim_slot(const std::string &path) noexcept {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < slot_count; ++i) {
    int expected = slot_free;
    if (registry[i].state.compare_exchange_strong(expected, slot_claimed)) {
      std::memcpy(registry[i].path, path.c_str(), path.size() + 1);
      return i;
    }
  }
  return -1;
}

void set_slot(int slot, SlotState state) noexcept {
  if (slot >= 0) registry[slot].state.store(state, std::memory_order_release);
}

// Holds off signals on this thread while a file and its record in the table
// change together, so that a handler never sees one without the other.
class SignalsHeld {
 public:
  SignalsHeld() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t old_{};
};

// ---- Paths.

std::string name_of(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporary_name(const std::string &target) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()));
  std::string name = "." + name_of(target).substr(0, 200) + ".";
  for (int i = 0; i < 8; ++i) name += letters[random() % (sizeof letters - 1)];
  return directory_of(target) + "/" + name;
}

// An unnamed file is given its name through /proc/self/fd; without /proc
// (a chroot, early boot) the named file is the way.
bool unnamed_files_possible() {
  static const bool possible = access("/proc/self/fd", X_OK) == 0;
  return possible;
}

// A rename is an entry in the folder: until the folder reaches the disk, a
// power cut can bring back the old layer, or no layer at all.
Failure sync_folder(const std::string &folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we may write in but not read cannot be opened to sync it.
  if (fd < 0) return errno == EACCES ? Failure{} : system_failure(errno);
  Failure error;
  // EINVAL: a file system that cannot sync a folder, which leaves nothing to do.
  if (fsync(fd) != 0 && errno != EINVAL) error = system_failure(errno);
  close(fd);
  return error;
}

}  // namespace

void remove_temporary_files() noexcept {
  for (Slot &slot : registry)
    if (slot.state.load(std::memory_order_acquire) == slot_live) unlink(slot.path);
}

namespace {

std::atomic<void (*)() noexcept> interrupt_first{nullptr};

extern "C" void on_interrupt(int signal_number) {
  if (const auto first = interrupt_first.load()) first();
  remove_temporary_files();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void remove_temporary_files_on_interrupt(void (*first)() noexcept) {
  interrupt_first.store(first);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

LayerFile::LayerFile(const char *path) {
  target_ = follow_links(path, failure_);
  if (target_.empty()) {
    if (failure_.reason.empty()) failure_ = system_failure(ENOENT);
    return;
  }
  struct stat old {};
  if (stat(target_.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) {
      failure_ = system_failure(EISDIR);
      return;
    }
    if (!S_ISREG(old.st_mode)) {
      // A device or a FIFO cannot be replaced, and may not seek: the layer
      // is made in memory and written in one pass.
      kind_ = Kind::in_place;
      fd_ = memfd_create("layer", MFD_CLOEXEC);
      if (fd_ < 0) failure_ = system_failure(errno);
      return;
    }
    replacing_ = true;
    mode_ = old.st_mode & 07777;
    owner_ = old.st_uid;
    group_ = old.st_gid;
  } else if (errno != ENOENT) {
    failure_ = system_failure(errno);
    return;
  }
  failure_ = create_beside();
}

LayerFile::~LayerFile() {
  if (fd_ >= 0) close(fd_);
  if (name_.empty()) return;
  const SignalsHeld held;
  unlink(name_.c_str());
  set_slot(slot_, slot_free);
}

// Beside the target, so that the rename stays on one file system.
Failure LayerFile::create_beside() {
  if (unnamed_files_possible()) {
    // 0666: the usual mode, less the umask, for a file that is new.
    fd_ = open(directory_of(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      kind_ = Kind::unnamed;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      // The folder is missing or closed to us: a named file would fail alike.
      return system_failure(errno);
    }
  }
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    kind_ = Kind::named;
    std::string name = temporary_name(target_);
    const int slot = claim_slot(name);
    const SignalsHeld held;
    fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ >= 0) {
      set_slot(slot, slot_live);
      slot_ = slot;
      name_.swap(name);  // cannot throw: nothing comes between the file and its owner
      break;
    }
    const int code = errno;
    set_slot(slot, slot_free);
    if (code != EEXIST) return system_failure(code);
  }
  if (fd_ < 0) return system_failure(EEXIST);
  if (!replacing_) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return system_failure(errno);
    mode_ = st.st_mode & 07777;
  }
  return {};
}

Failure LayerFile::finish() {
  if (!failure_.reason.empty()) return failure_;
  if (kind_ == Kind::in_place) return write_in_place();

  // The replaced file keeps its owner where we may set it, and its mode;
  // set-id bits are dropped when the owner could not be kept. A new file
  // gets back the mode it was made with, whoever wrote into it meanwhile.
  mode_t mode = mode_;
  if (replacing_ && (owner_ != geteuid() || group_ != getegid()) &&
      fchown(fd_, owner_, group_) != 0)
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  struct stat now {};
  if (fstat(fd_, &now) != 0) return system_failure(errno);
  if ((now.st_mode & 07777) != mode && fchmod(fd_, mode) != 0) return system_failure(errno);
  // The layer reaches the disk before its name does: a power cut could
  // otherwise leave an empty file under the name, new or replaced.
  if (fsync(fd_) != 0) return system_failure(errno);
  Failure error = put_in_place();
  if (error.reason.empty()) error = sync_folder(directory_of(target_));
  return error;
}

// The file gets a name beside the target (an unnamed one only now, when it
// is complete), which is then renamed over the target.
Failure LayerFile::put_in_place() {
  if (kind_ == Kind::unnamed) {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_);
    int code = EEXIST;
    for (int attempt = 0; code == EEXIST && attempt < 100; ++attempt) {
      std::string name = temporary_name(target_);
      const int slot = claim_slot(name);
      const SignalsHeld held;
      if (linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        set_slot(slot, slot_live);
        slot_ = slot;
        name_.swap(name);
        code = 0;
      } else {
        code = errno;
        set_slot(slot, slot_free);
      }
    }
    if (code != 0) return system_failure(code);
  }
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) return system_failure(errno);
  const SignalsHeld held;
  if (rename(name_.c_str(), target_.c_str()) != 0) return system_failure(errno);
  set_slot(slot_, slot_free);
  name_.clear();  // no longer ours to remove
  return {};
}

Failure LayerFile::write_in_place() {
  const int out = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return system_failure(errno);
  Failure error;
  std::vector<char> buffer(std::size_t{256} * 1024);
  for (off_t at = 0; error.reason.empty();) {
    const ssize_t n = pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = system_failure(errno);
    if (n <= 0) break;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
      error = system_failure(errno);
      break;
    }
    at += n;
  }
  // A block device keeps the layer in its cache like a file; a FIFO or a
  // character device has nothing to sync and says EINVAL.
  if (error.reason.empty() && fsync(out) != 0 && errno != EINVAL) error = system_failure(errno);
  if (close(out) != 0 && error.reason.empty()) error = system_failure(errno);
  return error;
}

}  // namespace brellum
