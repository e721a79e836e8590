// One page of a TIFF file made into the parts of a document page: split as
// splitlayers splits it, its text layer coded as a Group 4 mask at full
// resolution, its picture layer reduced and coded as JPEG, and optionally
// the text's colour at low resolution. Nothing is written anywhere: a pure
// function of the page's bytes and the options.
#pragma once

#include <cstdint>

#include "page_parts.h"
#include "read/page_source.h"

namespace brellum::pdf {

// What a page without a resolution of its own is laid out at.
constexpr double assumed_resolution = 300;
// The resolution of the text's colour against the page's.
constexpr unsigned text_colour_reduction = 8;
// With the text's colour, a text pixel whose every channel is below this is
// painted black, exactly; the others in the colour around them.
constexpr std::uint8_t black_ink_below = 64;

// What is text: the page's ink found by darkness, or splitlayers' rule.
enum class TextRule : std::uint8_t { ink = 0, zero = 1 };

struct PageOptions {
  double picture_dpi = 0;  // the picture layer's resolution; 0: a third of the page's
  int quality = 50;        // JPEG quality of the picture and the text colour, 1 to 100
  // With TextRule::zero: splitlayers' layers, the text black or, with
  // text_colour, in its own colour; a pixel is text when a byte is below
  // black_below (1 to 255).
  bool text_colour = false;
  std::uint8_t black_below = 1;
  // With TextRule::ink: a pixel is ink when its grey level is below
  // grey_below (1 to 255; 0: the page chooses); black_text paints every
  // ink pixel black, not in the ink's colour.
  unsigned grey_below = 0;
  bool black_text = false;
  TextRule text = TextRule::ink;
};

// Encodes the page at `index` (0: the first) of the opened file. Safe to run
// on several threads at once.
PageResult encode_page(const PageSource &source, unsigned index, const PageOptions &options);

}  // namespace brellum::pdf
