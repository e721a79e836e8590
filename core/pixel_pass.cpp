#include "pixel_pass.h"

namespace brellum {

namespace {
constexpr std::uint8_t white = 0xFF;
}

void separate_row(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                  unsigned bytes_per_pixel) noexcept {
  if (bytes_per_pixel == 1) {
    for (std::size_t x = 0; x < width; ++x) {
      if (copy[x] != 0)
        copy[x] = white;
      else
        source[x] = white;
    }
    return;
  }
  for (std::size_t x = 0; x < width; ++x, copy += 3, source += 3) {
    std::uint8_t *const target = (copy[0] != 0 && copy[1] != 0 && copy[2] != 0) ? copy : source;
    target[0] = target[1] = target[2] = white;
  }
}

}  // namespace brellum
