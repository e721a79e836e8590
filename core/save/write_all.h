// The one loop that writes a whole buffer to a descriptor. POSIX only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace brellum {

// Writes all of `size` bytes at `data` to `fd`, going on after short writes
// and interruptions; false with errno set when a write failed (EIO when one
// wrote nothing).
inline bool write_all(int fd, const void *data, std::size_t size) {
  const auto *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace brellum
