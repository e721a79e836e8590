// Windows: the C run-time's descriptor, read at an offset through its handle,
// so that no 32-bit `long` position limits the page.
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "read/page_source.h"
#include "words/error_text.h"

namespace brellum {

PageSource::PageSource(const char *path) : name_(path) {
  const int descriptor = ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (descriptor < 0) {
    // Saved first, because the _stat64 below may change errno.
    const int error = errno;
    // Windows refuses to open a folder as "access denied".
    struct _stat64 status {};
    // EISDIR only when access was denied and the path stats as a folder; any other failure keeps
    // the original errno.
    failure_ = system_failure(error == EACCES && ::_stat64(path, &status) == 0 &&
                                      (status.st_mode & _S_IFMT) == _S_IFDIR
                                  ? EISDIR
                                  : error);
    return;
  }
  // The same checks as the POSIX adopt; every refusal closes the descriptor, leaving descriptor_
  // at -1.
  struct _stat64 status {};
  if (::_fstat64(descriptor, &status) != 0) {
    failure_ = system_failure(errno);
  } else if ((status.st_mode & _S_IFMT) == _S_IFDIR) {
    failure_ = system_failure(EISDIR);
  } else if ((status.st_mode & _S_IFMT) != _S_IFREG || status.st_size < 0) {
    failure_ = {"not a regular file"};
  } else {
    descriptor_ = descriptor;
    size_ = static_cast<std::uint64_t>(status.st_size);
    return;
  }
  ::_close(descriptor);
}

PageSource::~PageSource() {
  if (descriptor_ >= 0) ::_close(descriptor_);
}

std::size_t PageSource::read_at(std::uint64_t offset, void *buffer,
                                std::size_t length) const noexcept {
  if (descriptor_ < 0 || offset >= size_) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  // ReadFile on the underlying handle with an explicit offset reads at that position rather than
  // through the run-time's seek.
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor_));
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    // The 64-bit position is split across two DWORDs: at 0x100000010 gives Offset 0x10 and
    // OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // At most 1 GiB per call, so the request fits a DWORD; a 3 GiB read takes three calls.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
    DWORD got = 0;
    // A failed or empty read ends the loop, returning the bytes read so far.
    if (!::ReadFile(file, static_cast<char *>(buffer) + done, wanted, &got, &where) || got == 0)
      break;
    done += got;
  }
  return done;
}

}  // namespace brellum
