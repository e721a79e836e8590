#include "save/safe_save.h"

#include <limits.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "read/decoder_messages.h"
#include "save/layer_file.h"
#include "words/error_text.h"

namespace brellum {

namespace {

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
  // How long the file is once everything written so far reaches it.
  std::uint64_t size() const noexcept { return end_; }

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

Failure encode_tiff(FIBITMAP *bitmap, int fd, int flags, const DecoderMessages &messages,
                    std::uint64_t *size) {
  drop_unwritable_tags(bitmap);
  Sink sink(fd);
  FreeImageIO io{read_proc, write_proc, seek_proc, tell_proc};
  const bool saved = FreeImage_SaveToHandle(FIF_TIFF, bitmap, &io, &sink, flags) != FALSE;
  sink.flush();
  if (size != nullptr) *size = sink.size();
  return encoder_failure(sink.error(), saved, messages);
}

Failure save_file(const char *path, const std::function<Failure(int fd)> &write) {
  LayerFile file(path);
  if (!file.failure().reason.empty()) return file.failure();
  Failure error = write(file.fd());
  if (!error.reason.empty()) return error;
  return file.finish();
}

Failure save_tiff(FIBITMAP *bitmap, const char *path, int flags, const DecoderMessages &messages) {
  LayerFile file(path);
  if (!file.failure().reason.empty()) return file.failure();
  Failure error = encode_tiff(bitmap, file.fd(), flags, messages, nullptr);
  if (!error.reason.empty()) return error;
  return file.finish();
}

}  // namespace brellum
