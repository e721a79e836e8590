#include "safe_save.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "decoder_messages.h"
#include "error_text.h"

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

// ---- The temporary files alive right now, for a signal handler to remove.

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

// ---- FreeImage's output, buffered here, with every failure kept.

// libtiff asks for the end of the file before each strip it appends; through
// stdio every such seek flushed the stream and cost a write, a seek and a
// stat per strip. This sink only moves its own position for a seek and
// writes whole buffers at known offsets.
class Sink {
 public:
  // The buffer is taken whole here: inside FreeImage's calls nothing may throw.
  explicit Sink(int fd) : fd_(fd) { buffer_.reserve(capacity); }

  int error() const noexcept { return error_; }
  void fail(int code) noexcept {
    if (error_ == 0) error_ = code != 0 ? code : EIO;
  }

  std::size_t write(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    // Only bytes that carry on from the buffered ones, and fit, join them.
    if (!buffer_.empty() &&
        (position_ != buffered_at_ + buffer_.size() || buffer_.size() + size > capacity))
      flush();
    if (error_ != 0) return 0;
    if (size >= capacity) {
      if (!write_at(position_, bytes, size)) return 0;
    } else {
      if (buffer_.empty()) buffered_at_ = position_;
      buffer_.insert(buffer_.end(), bytes, bytes + size);
    }
    position_ += size;
    end_ = std::max(end_, position_);
    return size;
  }

  std::size_t read(void *data, std::size_t size) {
    if (!flush()) return 0;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd_, static_cast<std::uint8_t *>(data) + done, size - done,
                              static_cast<off_t>(position_ + done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        fail(errno);
        break;
      }
    }
    position_ += done;
    return done;
  }

  bool seek(long offset, int origin) noexcept {
    const std::int64_t base = origin == SEEK_SET   ? 0
                              : origin == SEEK_CUR ? static_cast<std::int64_t>(position_)
                              : origin == SEEK_END ? static_cast<std::int64_t>(end_)
                                                   : -1;
    if (base < 0 || base + offset < 0) {
      fail(EINVAL);
      return false;
    }
    position_ = static_cast<std::uint64_t>(base + offset);
    return true;
  }

  std::uint64_t tell() const noexcept { return position_; }

  // Everything written so far reaches the file; false once anything failed.
  bool flush() {
    if (!buffer_.empty() && error_ == 0) write_at(buffered_at_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return error_ == 0;
  }

 private:
  static constexpr std::size_t capacity = std::size_t{256} * 1024;

  bool write_at(std::uint64_t at, const std::uint8_t *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(at + done));
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else {
        fail(n < 0 ? errno : EIO);
        return false;
      }
    }
    return true;
  }

  int fd_;
  int error_ = 0;  // the first failure, as errno
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffered_at_ = 0;  // where the buffer's first byte goes
  std::uint64_t position_ = 0;
  std::uint64_t end_ = 0;  // the file's size once the buffer is written
};

unsigned DLL_CALLCONV write_proc(void *buffer, unsigned size, unsigned count, fi_handle handle) {
  if (size == 0 || count == 0) return 0;
  const std::uint64_t bytes = std::uint64_t{size} * count;
  if (bytes > SIZE_MAX) return 0;
  const std::size_t done =
      static_cast<Sink *>(handle)->write(buffer, static_cast<std::size_t>(bytes));
  return static_cast<unsigned>(done / size);
}

unsigned DLL_CALLCONV read_proc(void *buffer, unsigned size, unsigned count, fi_handle handle) {
  if (size == 0 || count == 0) return 0;
  const std::uint64_t bytes = std::uint64_t{size} * count;
  if (bytes > SIZE_MAX) return 0;
  return static_cast<unsigned>(
      static_cast<Sink *>(handle)->read(buffer, static_cast<std::size_t>(bytes)) / size);
}

int DLL_CALLCONV seek_proc(fi_handle handle, long offset, int origin) {
  return static_cast<Sink *>(handle)->seek(offset, origin) ? 0 : -1;
}

long DLL_CALLCONV tell_proc(fi_handle handle) {
  const std::uint64_t position = static_cast<Sink *>(handle)->tell();
  return position > static_cast<std::uint64_t>(LONG_MAX) ? -1 : static_cast<long>(position);
}

Failure encoder_failure(int error_number, bool saved, const DecoderMessages &messages) {
  if (error_number != 0) return system_failure(error_number);
  if (messages.failed()) return {messages.first_error()};
  if (!saved) return {"could not be written"};
  return {};
}

// A device or a FIFO cannot be replaced, and may not seek: the whole file is
// made in memory and written in one pass.
Failure write_directly(FIBITMAP *bitmap, const std::string &target, int flags,
                       const DecoderMessages &messages) {
  FIMEMORY *memory = FreeImage_OpenMemory();
  if (memory == nullptr) return {"not enough memory to make the layer", ENOMEM};
  const bool saved = FreeImage_SaveToMemory(FIF_TIFF, bitmap, memory, flags) != FALSE;
  Failure error = encoder_failure(0, saved, messages);
  BYTE *data = nullptr;
  DWORD size = 0;
  if (error.reason.empty() && FreeImage_AcquireMemory(memory, &data, &size) == FALSE)
    error = {"could not be written"};
  if (error.reason.empty()) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      error = system_failure(errno);
    } else {
      DWORD done = 0;
      while (done < size && error.reason.empty()) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0)
          done += static_cast<DWORD>(n);
        else if (n < 0 && errno != EINTR)
          error = system_failure(errno);
        else if (n == 0)
          error = system_failure(EIO);
      }
      // A block device keeps the layer in its cache like a file; a FIFO or a
      // character device has nothing to sync and says EINVAL.
      if (error.reason.empty() && fsync(fd) != 0 && errno != EINVAL) error = system_failure(errno);
      if (close(fd) != 0 && error.reason.empty()) error = system_failure(errno);
    }
  }
  FreeImage_CloseMemory(memory);
  return error;
}

// ---- The temporary file, from its creation to its rename.

// Owns the temporary file and its slot in the table: however the save ends,
// an exception included, a file that did not replace the target is closed
// and removed, and its slot freed.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;
  ~TemporaryFile() {
    close();
    if (path_.empty()) return;
    const SignalsHeld held;
    unlink(path_.c_str());
    set_slot(slot_, slot_free);
  }

  // A new name beside `target`, so that the rename stays on one file system.
  // No failure, or why not.
  Failure create(const std::string &target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporary_name(target);
      const int slot = claim_slot(name);
      const SignalsHeld held;
      // 0666: the usual mode, less the umask, for a file that is new.
      fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd_ >= 0) {
        set_slot(slot, slot_live);
        slot_ = slot;
        path_.swap(name);  // cannot throw: nothing comes between the file and its owner
        return {};
      }
      const int code = errno;
      set_slot(slot, slot_free);
      if (code != EEXIST) return system_failure(code);
    }
    return system_failure(EEXIST);
  }

  int fd() const noexcept { return fd_; }

  // 0, or -1 with errno set.
  int close() noexcept {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

  // No failure, or why not; the file is no longer ours to remove once renamed.
  Failure replace(const std::string &target) {
    const SignalsHeld held;
    if (rename(path_.c_str(), target.c_str()) != 0) return system_failure(errno);
    set_slot(slot_, slot_free);
    path_.clear();
    return {};
  }

 private:
  std::string path_;  // empty once renamed, or before it exists
  int slot_ = -1;
  int fd_ = -1;
};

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

// ---- Metadata FreeImage cannot write.

// A libtiff handle that writes nowhere, to ask which tags a main directory
// can hold.
tmsize_t no_read(thandle_t, void *, tmsize_t) {
  return 0;
}
tmsize_t no_write(thandle_t, void *, tmsize_t size) {
  return size;
}
toff_t no_seek(thandle_t, toff_t, int) {
  return 0;
}
int no_close(thandle_t) {
  return 0;
}
toff_t no_size(thandle_t) {
  return 0;
}

// FreeImage keeps tags of the page's main directory and writes them back
// into each layer. A tag libtiff does not know for a main directory (an Exif
// tag placed there by its writer, such as 37379) makes FreeImage's writer
// dereference a null field description and crash; such tags are dropped.
void drop_unwritable_tags(FIBITMAP *bitmap) {
  if (FreeImage_GetMetadataCount(FIMD_EXIF_MAIN, bitmap) == 0) return;
  TIFF *tiff = TIFFClientOpen("layer", "w", nullptr, no_read, no_write, no_seek, no_close, no_size,
                              nullptr, nullptr);
  if (tiff == nullptr) return;
  std::vector<std::string> unknown;
  FITAG *tag = nullptr;
  FIMETADATA *found = FreeImage_FindFirstMetadata(FIMD_EXIF_MAIN, bitmap, &tag);
  if (found != nullptr) {
    do {
      if (TIFFFindField(tiff, FreeImage_GetTagID(tag), TIFF_ANY) == nullptr &&
          FreeImage_GetTagKey(tag) != nullptr)
        unknown.emplace_back(FreeImage_GetTagKey(tag));
    } while (FreeImage_FindNextMetadata(found, &tag) != FALSE);
    FreeImage_FindCloseMetadata(found);
  }
  TIFFClose(tiff);
  for (const std::string &key : unknown)
    FreeImage_SetMetadata(FIMD_EXIF_MAIN, bitmap, key.c_str(), nullptr);
}

}  // namespace

void remove_temporary_files() noexcept {
  for (Slot &slot : registry)
    if (slot.state.load(std::memory_order_acquire) == slot_live) unlink(slot.path);
}

Failure save_file(const char *path, const std::function<Failure(int fd)> &write) {
  Failure error;
  const std::string target = follow_links(path, error);
  if (target.empty()) return error.reason.empty() ? system_failure(ENOENT) : error;

  struct stat old {};
  bool replacing = false;
  if (stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return system_failure(EISDIR);
    if (!S_ISREG(old.st_mode)) {
      const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return system_failure(errno);
      error = write(fd);
      // A FIFO or a character device has nothing to sync and says EINVAL.
      if (error.reason.empty() && fsync(fd) != 0 && errno != EINVAL) error = system_failure(errno);
      if (close(fd) != 0 && error.reason.empty()) error = system_failure(errno);
      return error;
    }
    replacing = true;
  } else if (errno != ENOENT) {
    return system_failure(errno);
  }

  TemporaryFile temporary;
  error = temporary.create(target);
  if (!error.reason.empty()) return error;
  if (replacing) {
    mode_t mode = old.st_mode & 07777;
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(temporary.fd(), old.st_uid, old.st_gid) != 0)
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (fchmod(temporary.fd(), mode) != 0) return system_failure(errno);
  }
  error = write(temporary.fd());
  if (error.reason.empty() && fsync(temporary.fd()) != 0) error = system_failure(errno);
  if (temporary.close() != 0 && error.reason.empty()) error = system_failure(errno);
  if (error.reason.empty()) error = temporary.replace(target);
  if (error.reason.empty()) error = sync_folder(directory_of(target));
  return error;
}

Failure save_tiff(FIBITMAP *bitmap, const char *path, int flags, const DecoderMessages &messages) {
  drop_unwritable_tags(bitmap);
  Failure error;
  const std::string target = follow_links(path, error);
  if (target.empty()) return error.reason.empty() ? system_failure(ENOENT) : error;

  struct stat old {};
  bool replacing = false;
  if (stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return system_failure(EISDIR);
    if (!S_ISREG(old.st_mode)) return write_directly(bitmap, target, flags, messages);
    replacing = true;
  } else if (errno != ENOENT) {
    return system_failure(errno);
  }

  TemporaryFile temporary;
  error = temporary.create(target);
  if (!error.reason.empty()) return error;

  Sink sink(temporary.fd());
  if (replacing) {
    // The replaced file keeps its owner where we may set it, and its mode;
    // set-id bits are dropped when the owner could not be kept.
    mode_t mode = old.st_mode & 07777;
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(temporary.fd(), old.st_uid, old.st_gid) != 0)
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (fchmod(temporary.fd(), mode) != 0) sink.fail(errno);
  }
  bool saved = false;
  if (sink.error() == 0) {
    FreeImageIO io{read_proc, write_proc, seek_proc, tell_proc};
    saved = FreeImage_SaveToHandle(FIF_TIFF, bitmap, &io, &sink, flags) != FALSE;
  }
  sink.flush();
  // The layer reaches the disk before its name does: a power cut could
  // otherwise leave an empty file under the name, new or replaced.
  if (sink.error() == 0 && fsync(temporary.fd()) != 0) sink.fail(errno);
  if (temporary.close() != 0) sink.fail(errno);
  error = encoder_failure(sink.error(), saved, messages);
  if (error.reason.empty()) error = temporary.replace(target);
  if (error.reason.empty()) error = sync_folder(directory_of(target));
  return error;
}

}  // namespace brellum
