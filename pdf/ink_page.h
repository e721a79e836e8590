// A loaded page made into a document page's pixels by its ink: the mask found
// by darkness, split into the ink painted exactly black and the ink painted
// in its own colour at low resolution (or all black), over the picture the
// mask leaves.
#pragma once

#include <FreeImage.h>

#include <cstdint>

#include "page_encoder.h"

namespace brellum::pdf {

// Where a pass's rows of bits go (1 = not painted): straight into the
// coders, or kept.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void mask_row(const std::uint8_t *bits) = 0;
  virtual void colour_row(const std::uint8_t *bits) = 0;
};

// Sends `page`'s mask rows (and, unless options.black_text, its colour mask
// rows) to `sink` and fills `pixels`' channels, picture and text colour;
// `pixels` already holds the page's size and resolution.
void ink_pass(FIBITMAP *page, const PageOptions &options, PagePixels &pixels, RowSink &sink);

}  // namespace brellum::pdf
