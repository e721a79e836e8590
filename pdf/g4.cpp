/*
 * Encodes a text layer as CCITT Group 4 by having libtiff write a one-strip TIFF into a MemoryFile
 * through the callbacks below, then reopening that same buffer to copy out just the strip's bytes.
 * The encoder must be built, given exactly `height` rows top first through add_row, then finished
 * once.
 */
#include "g4.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace brellum::pdf {

namespace {

// A TIFF file in memory. libtiff calls these from C: nothing may throw.
struct MemoryFile {
  // Grows on each write; a seek may leave `position` past its end.
  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
  bool failed = false;
};

tmsize_t memory_read(thandle_t handle, void *buffer, tmsize_t size) {
  MemoryFile &f = *static_cast<MemoryFile *>(handle);
  // A read at or past the end returns 0, which libtiff takes as the end of the file.
  if (size <= 0 || f.position >= f.bytes.size()) return 0;
  const std::size_t n =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f.bytes.size() - f.position);
  std::memcpy(buffer, f.bytes.data() + f.position, n);
  f.position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t handle, void *buffer, tmsize_t size) {
  MemoryFile &f = *static_cast<MemoryFile *>(handle);
  if (size <= 0) return 0;
  const auto n = static_cast<std::size_t>(size);
  try {
    // When a seek left `position` beyond the end, resize zero-fills the gap: with position 100,
    // size 50 and n 8, the buffer grows to 108 bytes. An allocation failure sets `failed`, which
    // finish reports as running out of memory.
    if (f.bytes.size() < f.position + n) f.bytes.resize(f.position + n);
  } catch (...) {
    f.failed = true;
    return -1;
  }
  std::memcpy(f.bytes.data() + f.position, buffer, n);
  f.position += n;
  return size;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  MemoryFile &f = *static_cast<MemoryFile *>(handle);
  const std::uint64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? f.position
                                                  : f.bytes.size();
  f.position = base + offset;
  return f.position;
}

int memory_close(thandle_t) {
  return 0;
}

toff_t memory_size(thandle_t handle) {
  return static_cast<MemoryFile *>(handle)->bytes.size();
}

// Returning 0 declines mapping, so libtiff reads through memory_read.
int no_map(thandle_t, void **, toff_t *) {
  return 0;
}

void no_unmap(thandle_t, void *, toff_t) {}

TIFF *open_memory(MemoryFile &file, const char *mode) {
  return TIFFClientOpen("text layer", mode, &file, memory_read, memory_write, memory_seek,
                        memory_close, memory_size, no_map, no_unmap);
}

}  // namespace

struct G4Encoder::State {
  MemoryFile file;
  TIFF *tiff = nullptr;
  std::vector<std::uint8_t> row;
  bool failed = false;
};

G4Encoder::G4Encoder(std::uint32_t width, std::uint32_t height)
    : state_(new State), width_(width), height_(height) {
  State &s = *state_;
  // Whole bytes per row: a width of 10 takes 2.
  s.row.resize((std::size_t{width} + 7) / 8);
  s.tiff = open_memory(s.file, "w");
  if (s.tiff == nullptr) {
    s.failed = true;
    return;
  }
  // Min-is-white: the coder's white runs are the paper, as it expects.
  const bool set = TIFFSetField(s.tiff, TIFFTAG_IMAGEWIDTH, width) != 0 &&
                   TIFFSetField(s.tiff, TIFFTAG_IMAGELENGTH, height) != 0 &&
                   TIFFSetField(s.tiff, TIFFTAG_BITSPERSAMPLE, 1) != 0 &&
                   TIFFSetField(s.tiff, TIFFTAG_SAMPLESPERPIXEL, 1) != 0 &&
                   TIFFSetField(s.tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) != 0 &&
                   TIFFSetField(s.tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) != 0 &&
                   TIFFSetField(s.tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) != 0 &&
                   TIFFSetField(s.tiff, TIFFTAG_ROWSPERSTRIP, height) != 0;  // one strip
  if (!set) s.failed = true;
}

G4Encoder::~G4Encoder() {
  if (state_->tiff != nullptr) TIFFClose(state_->tiff);
}

bool G4Encoder::add_row(const std::uint8_t *bits) {
  State &s = *state_;
  if (s.failed || row_ >= height_) return false;
  const std::size_t bytes = s.row.size();
  // The pass's 1 is white; here 0 is. The bits past the width stay 0.
  for (std::size_t i = 0; i < bytes; ++i) s.row[i] = static_cast<std::uint8_t>(~bits[i]);
  // Clears the padding bits of the last byte: for a width of 10, 0xFF00 >> 2 is 0x3FC0, which the
  // cast turns into 0xC0, keeping only the two real pixels.
  if (width_ % 8 != 0) s.row[bytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (width_ % 8));
  // After inversion a set bit is black; once one is seen, later rows skip the scan.
  if (!any_black_)
    any_black_ = std::any_of(s.row.begin(), s.row.end(), [](std::uint8_t b) { return b != 0; });
  if (TIFFWriteScanline(s.tiff, s.row.data(), row_, 0) < 0) {
    s.failed = true;
    return false;
  }
  ++row_;
  return true;
}

std::string G4Encoder::finish(std::string &error) {
  State &s = *state_;
  // Fewer rows than the height counts as a failure.
  if (!s.failed && row_ != height_) s.failed = true;
  if (s.tiff != nullptr) {
    // The directory carries the strip's offset and byte count, which the read-back below depends
    // on.
    if (TIFFWriteDirectory(s.tiff) == 0) s.failed = true;
    TIFFClose(s.tiff);
    s.tiff = nullptr;
  }
  if (s.failed || s.file.failed) {
    error = s.file.failed ? "not enough memory to encode the text layer"
                          : "the text layer could not be encoded";
    return {};
  }
  // The strip, as libtiff placed it.
  s.file.position = 0;
  // Mode "m" keeps libtiff from trying to map the file.
  TIFF *reading = open_memory(s.file, "rm");
  std::string strip;
  if (reading != nullptr) {
    std::uint64_t *offsets = nullptr;
    std::uint64_t *counts = nullptr;
    // The strip is taken only when it lies wholly within the buffer and is not empty.
    if (TIFFNumberOfStrips(reading) == 1 &&
        TIFFGetField(reading, TIFFTAG_STRIPOFFSETS, &offsets) != 0 &&
        TIFFGetField(reading, TIFFTAG_STRIPBYTECOUNTS, &counts) != 0 && offsets != nullptr &&
        counts != nullptr && offsets[0] <= s.file.bytes.size() &&
        counts[0] <= s.file.bytes.size() - offsets[0] && counts[0] > 0)
      strip.assign(reinterpret_cast<const char *>(s.file.bytes.data() + offsets[0]),
                   static_cast<std::size_t>(counts[0]));
    TIFFClose(reading);
  }
  if (strip.empty()) error = "the text layer could not be encoded";
  // The strip string holds its own copy, so the whole TIFF buffer can be released now.
  std::vector<std::uint8_t>().swap(s.file.bytes);
  return strip;
}

}  // namespace brellum::pdf
