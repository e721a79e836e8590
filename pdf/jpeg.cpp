#include "jpeg.h"

#include <FreeImage.h>

#include <cstring>
#include <memory>

#include "read/bitmap.h"

namespace brellum::pdf {

namespace {

struct MemoryDeleter {
  void operator()(FIMEMORY *memory) const noexcept { FreeImage_CloseMemory(memory); }
};

}  // namespace

std::string encode_jpeg(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                        std::uint32_t height, unsigned channels, int quality, std::string &error) {
  const Bitmap bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                         channels == 1 ? 8 : 24));
  if (!bitmap) {
    error = "not enough memory to encode the picture";
    return {};
  }
  if (channels == 1) {
    RGBQUAD *palette = FreeImage_GetPalette(bitmap.get());
    for (unsigned i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    // FreeImage keeps the bottom row first.
    BYTE *line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(height - 1 - y));
    const std::uint8_t *from = pixels.data() + std::size_t{y} * width * channels;
    if (channels == 1) {
      std::memcpy(line, from, width);
      continue;
    }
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
  return std::string(reinterpret_cast<const char *>(data), size);
}

}  // namespace brellum::pdf
