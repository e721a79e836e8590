// A page's ink, found by darkness: which pixels are strokes (the mask), the
// colour they are drawn in at low resolution, and the page without them at
// a lower resolution (the picture). The PDF writer draws the picture, then
// paints the mask in the ink's colour; what the mask leaves stays in the
// picture, so no pixel is lost.
#pragma once

#include <FreeImage.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brellum::ink {

// The samples of an 8-bit or 24-bit page, rows top first.
struct PageView {
  const std::uint8_t *top = nullptr;  // the top row's first byte
  std::ptrdiff_t stride = 0;          // from a row to the one below it; negative for bottom-up
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bytes_per_pixel = 1;           // 1: a value, looked up in `colours`; 3: red, green, blue
  unsigned red = 0, green = 1, blue = 2;  // the bytes of a 3-byte pixel
  std::array<std::array<std::uint8_t, 3>, 256> colours{};  // of each value of a 1-byte pixel
  bool grey = true;  // every colour of the page a grey: one channel describes it

  const std::uint8_t *row(std::uint32_t y) const noexcept {
    return top + static_cast<std::ptrdiff_t>(y) * stride;
  }
};

// A plain buffer: `channels` 1 (grey) or 3 (red, green, blue), top row first.
PageView view_of(const std::uint8_t *pixels, std::uint32_t width, std::uint32_t height,
                 std::size_t stride, unsigned channels);
// A FreeImage bitmap of 8 (any palette) or 24 bits per pixel; it must outlive the view.
PageView view_of(FIBITMAP *page);

struct InkOptions {
  double resolution = 300;  // dots per inch; the sizes of strokes and specks follow it
  // 1 to 256: a pixel is ink exactly when its grey level is below this, and
  // nothing else is done to the mask; 0: the page chooses.
  unsigned black_below = 0;
};

// One bit per pixel, 1 = ink, the leftmost pixel in a byte's high bit, rows
// top first, each row a whole number of bytes.
struct InkMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bits;
  std::uint8_t threshold = 0;  // the page's global (Otsu) threshold on its grey levels
  std::size_t ink_pixels = 0;

  bool at(std::uint32_t x, std::uint32_t y) const noexcept {
    return ((bits[y * stride + x / 8] >> (7 - x % 8)) & 1u) != 0;
  }
  const std::uint8_t *row(std::uint32_t y) const noexcept { return bits.data() + y * stride; }
};

// The grey level of a colour, as the split's own threshold sees it (Rec. 709).
std::uint8_t grey_of(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept;

// The page's ink. With black_below 0: the grey levels are divided by the
// paper's brightness around them (measured on blocks of about a quarter
// inch), so that a shadow or a stain is paper; the page's own global
// threshold, carried to that scale, separates ink from paper; specks are
// dropped, and dark areas too thick or too large and full to be strokes (a
// photograph, the scanner's lid, a dark page edge, a filled bar) are left to
// the picture.
InkMask find_ink(const PageView &page, const InkOptions &options = {});

// A low-resolution image, top row first, `channels` bytes per pixel.
struct Reduced {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 1;
  std::vector<std::uint8_t> pixels;
  bool anything = false;  // some pixel of the page was under it
};

// The ink's colour, block by block (`block` pixels on a side): the mean
// colour of the mask's pixels in the block; blocks without ink take the
// colour around them. `black` holds one byte per block, 1 where the block's
// ink is black and painted exactly black (its colour is then 0).
struct InkColour {
  unsigned block = 8;
  Reduced colour;
  std::vector<std::uint8_t> black;

  bool black_at(std::uint32_t x, std::uint32_t y) const noexcept {
    return black[(y / block) * colour.width + x / block] != 0;
  }
};

// Ink whose block mean is no lighter than this on every channel, and no
// further from grey, is black.
constexpr std::uint8_t black_ink_below = 32;
constexpr std::uint8_t black_ink_greyness = 32;

InkColour ink_colour(const PageView &page, const InkMask &mask, unsigned block = 8);

// The page reduced to `width` x `height` from the pixels the mask leaves: each
// pixel the mean of those under it; one with none under it (inside a
// letter) takes the colour around it.
Reduced picture_without_ink(const PageView &page, const InkMask &mask, std::uint32_t width,
                            std::uint32_t height);

}  // namespace brellum::ink
