// The pixel decision of the split, over scan lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "split/pixel_rule.h"

namespace brellum {

// One scan line of the split. A pixel with a byte below rule.black_below (a
// zero byte, by default) is text: it is whitened in `page`, and its bit in
// `text` (1 = white, the leftmost pixel in the highest bit) is black when it
// is dark; every other bit is white. Writes
// (width + 7) / 8 bytes of `text`, the bits past the width zero; only
// width * bytes_per_pixel bytes of `page` are touched.
void split_row(std::uint8_t *page, std::uint8_t *text, std::size_t width,
               const RowRule &rule) noexcept;

// The former pass over two bitmaps, for the reference split of the tests and
// the benchmark: `copy` and `source` hold the same scan line. A text pixel is
// whitened with 255 in `source`, any other pixel in `copy`.
void separate_row(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                  unsigned bytes_per_pixel) noexcept;

}  // namespace brellum
