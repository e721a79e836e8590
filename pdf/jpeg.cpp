/*
 * Encodes a top-row-first grey or RGB byte buffer as a baseline JPEG through FreeImage in memory,
 * and measures how far a JPEG decodes from such a buffer. encode_jpeg copies the rows into a
 * FreeImage bitmap, flipping them and placing each colour byte at FreeImage's channel offset. It
 * then saves to a memory stream and copies its bytes out. jpeg_psnr loads a JPEG back, with the
 * same flip and offsets, and compares it sample by sample.
 */
#include "jpeg.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "read/bitmap.h"

namespace brellum::pdf {

namespace {

// Closes the memory stream when its unique_ptr goes, on every early return too.
struct MemoryDeleter {
  void operator()(FIMEMORY *memory) const noexcept { FreeImage_CloseMemory(memory); }
};

}  // namespace

std::string encode_jpeg(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                        std::uint32_t height, unsigned channels, int quality, std::string &error) {
  // Eight bits with a palette for one channel; any other count is given 24 bits.
  const Bitmap bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                         channels == 1 ? 8 : 24));
  if (!bitmap) {
    error = "not enough memory to encode the picture";
    return {};
  }
  if (channels == 1) {
    // An identity grey palette, so index i stands for grey level i.
    RGBQUAD *palette = FreeImage_GetPalette(bitmap.get());
    for (unsigned i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    // FreeImage keeps the bottom row first.
    BYTE *line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(height - 1 - y));
    // Source rows are packed: row 2 of a 100-pixel RGB picture starts at byte 600.
    const std::uint8_t *from = pixels.data() + std::size_t{y} * width * channels;
    if (channels == 1) {
      std::memcpy(line, from, width);
      continue;
    }
    // FreeImage's byte order within a pixel comes from the FI_RGBA offsets, not a fixed
    // red-green-blue order.
    for (std::uint32_t x = 0; x < width; ++x, from += 3, line += 3) {
      line[FI_RGBA_RED] = from[0];
      line[FI_RGBA_GREEN] = from[1];
      line[FI_RGBA_BLUE] = from[2];
    }
  }
  const std::unique_ptr<FIMEMORY, MemoryDeleter> memory(FreeImage_OpenMemory());
  if (!memory) {
    error = "not enough memory to encode the picture";
    return {};
  }
  // Baseline, no markers, optimised Huffman tables: the smallest plain file.
  // The picture is already reduced: halving its colour again would smear
  // stamps and coloured lines (on the corpus's red form, 2 dB outside the text).
  const int flags = quality | JPEG_BASELINE | JPEG_OPTIMIZE | JPEG_SUBSAMPLING_444;
  BYTE *data = nullptr;
  DWORD size = 0;
  if (FreeImage_SaveToMemory(FIF_JPEG, bitmap.get(), memory.get(), flags) == FALSE ||
      FreeImage_AcquireMemory(memory.get(), &data, &size) == FALSE || size == 0) {
    error = "the picture could not be encoded as JPEG";
    return {};
  }
  // The bytes are copied out here because data points into the stream closed on return.
  return std::string(reinterpret_cast<const char *>(data), size);
}

double jpeg_psnr(const std::string &jpeg, const std::vector<std::uint8_t> &pixels,
                 std::uint32_t width, std::uint32_t height, unsigned channels, double most) {
  const std::unique_ptr<FIMEMORY, MemoryDeleter> memory(FreeImage_OpenMemory(
      reinterpret_cast<BYTE *>(const_cast<char *>(jpeg.data())), static_cast<DWORD>(jpeg.size())));
  // -1 for anything that cannot be opened, or decodes to another size or depth.
  if (!memory) return -1;
  const Bitmap bitmap(FreeImage_LoadFromMemory(FIF_JPEG, memory.get(), JPEG_ACCURATE));
  if (!bitmap || FreeImage_GetWidth(bitmap.get()) != width ||
      FreeImage_GetHeight(bitmap.get()) != height ||
      FreeImage_GetBPP(bitmap.get()) != (channels == 1 ? 8u : 24u))
    return -1;
  // Squared differences are summed in 64 bits over every sample.
  std::uint64_t sum = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const BYTE *line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(height - 1 - y));
    const std::uint8_t *from = pixels.data() + std::size_t{y} * width * channels;
    for (std::uint32_t x = 0; x < width; ++x, from += channels) {
      if (channels == 1) {
        const int d = int{line[x]} - from[0];
        sum += static_cast<std::uint64_t>(d * d);
        continue;
      }
      const BYTE *got = line + std::size_t{x} * 3;
      const int d[3] = {got[FI_RGBA_RED] - from[0], got[FI_RGBA_GREEN] - from[1],
                        got[FI_RGBA_BLUE] - from[2]};
      sum += static_cast<std::uint64_t>(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
  }
  // An exact match has no finite PSNR, so it gets `most`.
  if (sum == 0) return most;
  // For example, a sum of 640000 over 100 by 100 grey pixels gives an MSE of 64 and
  // 10·log10(65025/64) ≈ 30.07 dB.
  const double mse = static_cast<double>(sum) / (static_cast<double>(width) * height * channels);
  return std::min(most, 10 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace brellum::pdf
