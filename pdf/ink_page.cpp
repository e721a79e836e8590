#include "ink_page.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "find_ink.h"
#include "g4.h"
#include "jpeg.h"
#include "picture_filter.h"

namespace brellum::pdf {

namespace {

ImageKind jpeg_kind(unsigned channels) {
  return channels == 1 ? ImageKind::jpeg_grey : ImageKind::jpeg_rgb;
}

// The mask's pixels that `take` accepts, as a Group 4 image; none when it
// has no black pixel.
template <class Take>
EncodedImage mask_image(const ink::InkMask &mask, Take take, std::string &error) {
  G4Encoder coder(mask.width, mask.height);
  std::vector<std::uint8_t> row(mask.stride);
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    const std::uint8_t *bits = mask.row(y);
    for (std::size_t i = 0; i < mask.stride; ++i) {
      std::uint8_t painted = bits[i];
      for (unsigned b = 0; b < 8 && painted != 0; ++b) {
        const auto bit = static_cast<std::uint8_t>(0x80u >> b);
        if ((painted & bit) != 0 && !take(static_cast<std::uint32_t>(8 * i + b), y))
          painted = static_cast<std::uint8_t>(painted & ~bit);
      }
      row[i] = static_cast<std::uint8_t>(~painted);  // the coder's rows: 1 = not painted
    }
    coder.add_row(row.data());
  }
  std::string coded = coder.finish(error);
  if (!error.empty() || !coder.any_black()) return {};
  return {ImageKind::g4_mask, mask.width, mask.height, std::move(coded)};
}

}  // namespace

void encode_ink_page(FIBITMAP *page, const InkPageOptions &options, PageResult &result) {
  PageParts &parts = result.parts;
  SplitReport &report = result.report;
  const ink::PageView view = ink::view_of(page);
  ink::InkOptions found;
  found.resolution = std::min(parts.x_resolution, parts.y_resolution);
  found.black_below = options.grey_below;
  const ink::InkMask mask = ink::find_ink(view, found);

  std::string error;
  if (options.black_text) {
    parts.mask = mask_image(
        mask, [](std::uint32_t, std::uint32_t) { return true; }, error);
  } else {
    const ink::InkColour colour = ink::ink_colour(view, mask, options.colour_block);
    parts.mask = mask_image(
        mask, [&](std::uint32_t x, std::uint32_t y) { return colour.black_at(x, y); }, error);
    if (error.empty())
      parts.colour_mask = mask_image(
          mask, [&](std::uint32_t x, std::uint32_t y) { return !colour.black_at(x, y); }, error);
    if (error.empty() && parts.colour_mask.present()) {
      const ink::Reduced &c = colour.colour;
      std::string jpeg =
          encode_jpeg(c.pixels, c.width, c.height, c.channels, options.quality, error);
      parts.text_colour = {jpeg_kind(c.channels), c.width, c.height, std::move(jpeg)};
    }
  }
  if (!error.empty()) {
    parts.mask = parts.colour_mask = parts.text_colour = {};
    report.text = {false, error, 0};
    return;
  }
  report.text.written = true;

  const double picture_x = options.picture_dpi > 0 ? options.picture_dpi : parts.x_resolution / 3;
  const double picture_y = options.picture_dpi > 0 ? options.picture_dpi : parts.y_resolution / 3;
  const ink::Reduced picture =
      ink::picture_without_ink(view, mask, reduced_size(parts.width, parts.x_resolution, picture_x),
                               reduced_size(parts.height, parts.y_resolution, picture_y));
  // A page of text alone, or a picture of white paper, needs no picture.
  if (picture.anything && std::any_of(picture.pixels.begin(), picture.pixels.end(),
                                      [](std::uint8_t b) { return b != 0xFF; })) {
    std::string jpeg = encode_jpeg(picture.pixels, picture.width, picture.height, picture.channels,
                                   options.quality, error);
    if (!error.empty()) {
      report.picture = {false, error, 0};
      return;
    }
    parts.background = {jpeg_kind(picture.channels), picture.width, picture.height,
                        std::move(jpeg)};
  }
  report.picture.written = true;
}

}  // namespace brellum::pdf
