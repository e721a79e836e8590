/*
 * Builds a page's text layer. row_rule derives from the page the RowRule that split_row follows:
 * its bytes per pixel and, for 8-bit pages, the whitening index and which values are dark, using
 * the palette's colours as value_colours and value_greys map them. text_layer_in_one_pass
 * allocates a 1-bit bitmap with black at index 0 and white at index 1, then runs split_row over
 * each scan line, which writes the text bits and whitens text pixels in the page.
 */
#include "split/text_layer.h"

#include <algorithm>

namespace brellum {

// grey_level in the vector pass is called with pixel[2], pixel[1], pixel[0] as red, green, blue.
static_assert(FI_RGBA_BLUE == 0 && FI_RGBA_GREEN == 1 && FI_RGBA_RED == 2,
              "the pixel pass reads 24-bit pixels as blue, green, red");

std::array<std::array<std::uint8_t, 3>, 256> value_colours(FIBITMAP *page) {
  std::array<std::array<std::uint8_t, 3>, 256> colours{};
  const RGBQUAD *palette = FreeImage_GetPalette(page);
  // With no palette, or a min-is-black one, value v is taken as the grey v,v,v.
  const bool linear = palette == nullptr || FreeImage_GetColorType(page) == FIC_MINISBLACK;
  for (unsigned i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    colours[i] = linear ? std::array<std::uint8_t, 3>{v, v, v}
                        : std::array<std::uint8_t, 3>{palette[i].rgbRed, palette[i].rgbGreen,
                                                      palette[i].rgbBlue};
  }
  return colours;
}

std::array<std::uint8_t, 256> value_greys(FIBITMAP *page) {
  const std::array<std::array<std::uint8_t, 3>, 256> colours = value_colours(page);
  std::array<std::uint8_t, 256> greys{};
  for (unsigned i = 0; i < 256; ++i)
    greys[i] = static_cast<std::uint8_t>(grey_level(colours[i][0], colours[i][1], colours[i][2]));
  return greys;
}

RowRule row_rule(FIBITMAP *page, std::uint8_t black_below) {
  RowRule rule;
  rule.black_below = black_below;
  rule.bytes_per_pixel = FreeImage_GetBPP(page) / 8;
  if (rule.bytes_per_pixel != 1) return rule;
  // Whitening with the byte 255 shows whatever palette entry 255 shows; a
  // text pixel takes the lightest entry instead, 255 whenever it is as light
  // as any, so grey pages and ordinary palettes keep 255.
  const std::array<std::uint8_t, 256> greys = value_greys(page);
  // For a palette whose entry 0 has grey 255 and entry 255 has grey 200, lightest is 255,
  // greys[255] differs, and find yields index 0, so text pixels become 0.
  const std::uint8_t lightest = *std::max_element(greys.begin(), greys.end());
  rule.white = greys[255] == lightest
                   ? std::uint8_t{255}
                   : static_cast<std::uint8_t>(std::find(greys.begin(), greys.end(), lightest) -
                                               greys.begin());
  // A grey of 127 is dark (black in the text layer); 128 is not.
  for (unsigned v = 0; v < 256; ++v) rule.dark[v] = greys[v] < dark_below;
  return rule;
}

TextLayer text_layer_in_one_pass(FIBITMAP *page) {
  TextLayer layer;
  const unsigned width = FreeImage_GetWidth(page);
  const unsigned height = FreeImage_GetHeight(page);
  layer.bitmap.reset(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 1));
  if (!layer.bitmap) {
    layer.failure = "not enough memory to make the text layer";
    return layer;
  }
  RGBQUAD *palette = FreeImage_GetPalette(layer.bitmap.get());
  // Index 0 black, 1 white, matching split_row's bits where 1 means white.
  palette[0].rgbRed = palette[0].rgbGreen = palette[0].rgbBlue = 0;
  palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
  // What FreeImage's threshold carries over: resolution and metadata.
  FreeImage_CloneMetadata(layer.bitmap.get(), page);

  const RowRule rule = row_rule(page);
  for (unsigned y = 0; y < height; ++y)
    split_row(FreeImage_GetScanLine(page, static_cast<int>(y)),
              FreeImage_GetScanLine(layer.bitmap.get(), static_cast<int>(y)), width, rule);
  // Set only after every row has been split; an allocation failure returns before any row is
  // touched.
  layer.page_whitened = true;
  return layer;
}

}  // namespace brellum
