// The pixel decision of the split, over one scan line of each bitmap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brellum {

// `copy` and `source` hold the same scan line of the page. A pixel with a zero
// byte is text: it is whitened in `source`; any other pixel is whitened in
// `copy`. Only width * bytes_per_pixel bytes are touched, never the padding.
// bytes_per_pixel is 1 or 3.
void separate_row(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                  unsigned bytes_per_pixel) noexcept;

}  // namespace brellum
