// The page's file, opened once. Every look at the page, from the first byte
// of its header to its last pixel, reads through this one descriptor, so a
// file renamed over the path meanwhile is never seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "words/error_text.h"

namespace brellum {

class PageSource {
 public:
  // Opens `path` for reading without blocking (a FIFO would wait for a
  // writer). Anything but a regular file is refused without being read.
  explicit PageSource(const char *path);
#ifndef _WIN32
  // Takes over `descriptor`, opened for reading by someone else, with the
  // same checks; `name` is the path it was opened from, for messages.
  PageSource(int descriptor, const char *name);
  // The open descriptor, for a process that reads the page on our behalf.
  int descriptor() const noexcept { return descriptor_; }
#endif
  ~PageSource();
  PageSource(const PageSource &) = delete;
  PageSource &operator=(const PageSource &) = delete;

  bool is_open() const noexcept {
    return descriptor_ >= 0;
  }
  // Why it is not open, in the system's words, with the errno when there is one.
  const Failure &failure() const noexcept {
    return failure_;
  }
  // The path it was opened from, for messages.
  const std::string &name() const noexcept {
    return name_;
  }
  // The file's size when it was opened; nothing past it is read.
  std::uint64_t size() const noexcept {
    return size_;
  }

  // Reads up to `length` bytes at `offset`. Fewer come back only at the end
  // of the file (or of `size()`) or on a read error.
  std::size_t read_at(std::uint64_t offset, void *buffer, std::size_t length) const noexcept;
  bool read_all(std::uint64_t offset, void *buffer, std::size_t length) const noexcept {
    return read_at(offset, buffer, length) == length;
  }

 private:
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  std::string name_;
  Failure failure_;

#ifndef _WIN32
  void adopt(int descriptor);
#endif
};

}  // namespace brellum
