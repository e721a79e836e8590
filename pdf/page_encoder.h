// One page of a TIFF file made into the parts of a document page: split as
// splitlayers splits it, its text layer coded as a Group 4 mask at full
// resolution, its picture layer reduced and coded as JPEG 2000 or JPEG, and optionally
// the text's colour at low resolution. Nothing is written anywhere: a pure
// function of the page's bytes and the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "page_parts.h"
#include "read/page_source.h"

namespace brellum::pdf {

// What a page without a resolution of its own is laid out at.
constexpr double assumed_resolution = 300;
// The least resolution a picture is reduced to by default: below it, a
// low-resolution page's picture reads soft in every reader.
constexpr double least_default_picture_dpi = 100;
// The resolution of the text's colour against the page's.
constexpr unsigned text_colour_reduction = 8;
// With the text's colour, a text pixel whose every channel is below this is
// painted black, exactly; the others in the colour around them.
constexpr std::uint8_t black_ink_below = 64;

// What is text: the page's ink found by darkness, or splitlayers' rule.
enum class TextRule : std::uint8_t { ink = 0, zero = 1 };

struct PageOptions {
  double picture_dpi = 0;  // the picture layer's resolution; 0: default_picture_dpi
  // JPEG quality of the picture and the text colour, 1 to 100; a JPEG 2000
  // picture is coded at the PSNR its JPEG of that quality reaches.
  int quality = 50;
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
  MaskCoding mask = MaskCoding::jbig2;
  PictureCoding picture = PictureCoding::jpx;
};

// A page as pixels, before any byte of the document is coded: its text
// layer's bits at full resolution and its picture's samples at the
// resolution asked for. What the walled helper hands back; the program
// codes them itself (encode_pixels).
struct PagePixels {
  // Its layers' outcomes are set by encode_pixels. Its depth is the page's
  // in its file: 1 (bitonal: the mask alone, no picture, no colour), 8, 16,
  // 24 or 48 (16-bit samples, reduced to 8 here).
  SplitReport report;
  unsigned pages_in_file = 0;
  std::uint32_t width = 0;  // the page's pixels
  std::uint32_t height = 0;
  double x_resolution = 0;
  double y_resolution = 0;
  bool resolution_assumed = false;
  unsigned channels = 1;     // of the picture and the text's colour: 1 grey, 3 RGB
  unsigned orientation = 1;  // the page's Orientation tag, 1 to 8
  // The page's colour profile (ICC) as its file has it; empty when none.
  std::string colour_profile;
  // Rows of (width + 7) / 8 bytes, top first, 1 = not painted, the leftmost
  // pixel in the highest bit; empty when the page was not split.
  std::vector<std::uint8_t> mask;
  std::vector<std::uint8_t> colour_mask;  // with the text's colour, else empty
  // The picture reduced, `channels` bytes a pixel, top row first; empty when
  // the page has none (text alone, or white paper).
  std::uint32_t picture_width = 0;
  std::uint32_t picture_height = 0;
  std::vector<std::uint8_t> picture;
  // The text's colour reduced, likewise; empty unless asked for.
  std::uint32_t colour_width = 0;
  std::uint32_t colour_height = 0;
  std::vector<std::uint8_t> text_colour;
};

// The size of the picture of a page of `width` x `height` pixels at its
// resolution, reduced as `options` ask; and of the text's colour.
std::uint32_t picture_side(std::uint32_t pixels, double resolution, const PageOptions &options);
std::uint32_t colour_side(std::uint32_t pixels);
// Whether the page's ink is split into a black mask and a coloured one (a
// bitonal page's never is).
bool colour_mask_made(const PageOptions &options);
// Whether a page of `depth` bits per pixel, as its file has it, is a mask alone.
constexpr bool bitonal_depth(unsigned depth) {
  return depth == 1;
}
// The colours a colour profile (ICC) describes: 1 grey, 3 RGB; 0 for any
// other space, or bytes that are no profile.
unsigned profile_channels(const std::string &profile);
// What the picture's resolution is, by default, at a page's `resolution`:
// a third of it, but no less than 100 dpi (the page's own below that).
double default_picture_dpi(double resolution);

// The pixels of the page at `index` (0: the first) of the opened file.
PagePixels page_pixels(const PageSource &source, unsigned index, const PageOptions &options);

// The parts coded from the pixels (Group 4, JPEG), which it empties.
PageResult encode_pixels(PagePixels &pixels, const PageOptions &options);

// Encodes the page at `index` (0: the first) of the opened file: its pixels,
// then the parts. Safe to run on several threads at once.
PageResult encode_page(const PageSource &source, unsigned index, const PageOptions &options);

}  // namespace brellum::pdf
