// The step of a split after the page is loaded: the text layer is made and
// the page's text pixels are whitened, so that the page becomes the picture
// layer. Internal to the core, its tests and the benchmark.
#pragma once

#include <FreeImage.h>

#include <array>
#include <cstdint>

#include "read/bitmap.h"
#include "split/pixel_pass.h"
#include "words/split_report.h"

namespace brellum {

struct TextLayer {
  Bitmap bitmap;               // 1 bit per pixel; null when memory ran out
  bool page_whitened = false;  // false: the page is as loaded and nothing may be written
  const char *failure = "";    // why `bitmap` is null
};

using TextLayerMaker = TextLayer (*)(FIBITMAP *page);

// One walk over the page's rows: the program's way.
TextLayer text_layer_in_one_pass(FIBITMAP *page);

// The colour of each value of an 8-bit page, as FreeImage shows it: the
// value itself as a grey for a linear grey palette, else the palette's.
std::array<std::array<std::uint8_t, 3>, 256> value_colours(FIBITMAP *page);

// FreeImage's grey level of each value of an 8-bit page, as its threshold
// sees it: the grey level of the value's colour (a grey's is itself).
std::array<std::uint8_t, 256> value_greys(FIBITMAP *page);

// How the rows of an 8- or 24-bit page are split: a pixel is text when one
// of its bytes is below `black_below` (1: the zero-byte rule).
RowRule row_rule(FIBITMAP *page, std::uint8_t black_below = 1);

// split_layers with another way of making the text layer.
SplitReport split_layers_with(const char *source, const char *text_path, const char *picture_path,
                              TextLayerMaker make_text_layer);

}  // namespace brellum
