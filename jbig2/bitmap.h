// A 1-bit picture as the encoder takes it and as it keeps its symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brellum::jbig2 {

// A caller's bitmap, not owned: rows top first, each `stride` bytes, the
// leftmost pixel in a byte's highest bit, 1 = painted. Bits past `width` in a
// row's last byte are ignored.
struct BitmapView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  const std::uint8_t *rows = nullptr;

  int pixel(std::int64_t x, std::int64_t y) const noexcept {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return (rows[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x >> 3)] >>
            (7 - (x & 7))) &
           1;
  }
};

// An owned bitmap in the same layout, rows padded to whole bytes.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bits;

  Bitmap() = default;
  Bitmap(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), stride((w + 7) / 8), bits(stride * h, 0) {}

  BitmapView view() const noexcept { return {width, height, stride, bits.data()}; }
  int pixel(std::int64_t x, std::int64_t y) const noexcept { return view().pixel(x, y); }
  void set(std::uint32_t x, std::uint32_t y) noexcept {
    bits[y * stride + (x >> 3)] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
  }
  bool operator==(const Bitmap &o) const noexcept {
    return width == o.width && height == o.height && bits == o.bits;
  }
};

}  // namespace brellum::jbig2
