/*
 * The POSIX PageSource: both constructors hand a valid descriptor to adopt, which keeps it only
 * for a regular file and otherwise closes it and records the failure. Reads then go through pread
 * at explicit offsets, so no shared file position is used, and never past the size seen when the
 * file was opened.
 */
#include "read/page_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "words/error_text.h"

namespace brellum {

PageSource::PageSource(const char *path) : name_(path) {
  // Non-blocking: opening a FIFO must not wait for a writer; no controlling
  // terminal is taken on by opening a terminal.
  const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    failure_ = system_failure(errno);
    return;
  }
  adopt(descriptor);
}

PageSource::PageSource(int descriptor, const char *name) : name_(name) {
  if (descriptor < 0) {
    failure_ = system_failure(EBADF);
    return;
  }
  adopt(descriptor);
}

// On every refusal the descriptor is closed here and descriptor_ stays -1, so is_open is false and
// the destructor closes nothing.
void PageSource::adopt(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    failure_ = system_failure(errno);
  } else if (S_ISDIR(status.st_mode)) {
    failure_ = system_failure(EISDIR);
  } else if (!S_ISREG(status.st_mode) || status.st_size < 0) {
    failure_ = {"not a regular file"};
  } else {
    descriptor_ = descriptor;
    size_ = static_cast<std::uint64_t>(status.st_size);
    return;
  }
  ::close(descriptor);
}

PageSource::~PageSource() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::size_t PageSource::read_at(std::uint64_t offset, void *buffer,
                                std::size_t length) const noexcept {
  if (descriptor_ < 0 || offset >= size_) return 0;
  // Clamped to the recorded size: with size 100, offset 90 and length 50, ten bytes are asked for.
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  constexpr std::uint64_t most_offset = std::numeric_limits<off_t>::max();
  std::size_t done = 0;
  // Stops short of positions off_t cannot hold.
  while (done < length && offset + done <= most_offset) {
    const ssize_t n = ::pread(descriptor_, static_cast<char *>(buffer) + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace brellum
