// Which pixel is text and how dark it is: the rule every form of the pixel
// pass applies, the plain loop and the vectorised ones alike.
#pragma once

#include <array>
#include <cstdint>

namespace brellum {

// The grey level below which a text pixel is black in the text layer.
constexpr float dark_below = 128.0f;

// Which values of a grey page with a linear palette are dark.
constexpr std::array<bool, 256> linear_darkness() {
  std::array<bool, 256> dark{};
  for (unsigned v = 0; v < 256; ++v) dark[v] = v < dark_below;
  return dark;
}

// What one page's rows need besides their bytes. 24-bit pixels are stored
// blue, green, red (FreeImage's order on little-endian machines).
struct RowRule {
  unsigned bytes_per_pixel = 1;  // 1 or 3
  // A pixel is text when one of its bytes is below this: 1 is the rule of
  // the zero byte. Real scans seldom print ink as exactly 0.
  std::uint8_t black_below = 1;
  // 8-bit pages: the index a text pixel takes in the picture layer, and
  // which indices are dark enough to be black in the text layer.
  std::uint8_t white = 0xFF;
  std::array<bool, 256> dark = linear_darkness();
};

// FreeImage's grey level of a colour before it is cut to a byte, computed in
// its order and precision: the text layer must threshold exactly as it does.
// Each step is its own float, so that x87 builds round as SSE builds do.
inline float grey_level(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  float sum = 0.2126f * static_cast<float>(red);
  sum = sum + 0.7152f * static_cast<float>(green);
  sum = sum + 0.0722f * static_cast<float>(blue);
  return sum + 0.5f;
}

// Whether the pixel at `pixel` is text under `rule`: one of its bytes is
// below the bound. The pass decides by this rule, vectorised or not.
inline bool is_text(const std::uint8_t *pixel, const RowRule &rule) noexcept {
  if (rule.bytes_per_pixel == 1) return pixel[0] < rule.black_below;
  return pixel[0] < rule.black_below || pixel[1] < rule.black_below || pixel[2] < rule.black_below;
}

}  // namespace brellum
