/*
 * Turns a loaded page into mask rows and pictures. find_ink marks the dark pixels, and each mask
 * row is inverted into the sink's 1-means-unpainted form. Unless black text is asked for, each
 * byte then goes either to the black mask or to the colour mask, judged by the reduced text
 * colour, and each mask row is followed by its colour row. What the mask leaves is reduced into a
 * picture.
 */
#include "ink_page.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "find_ink.h"

namespace brellum::pdf {

// black_at is asked once per mask byte, at the byte's first pixel. That gives the whole byte's
// answer only when a colour block never splits a byte.
static_assert(text_colour_reduction % 8 == 0,
              "a block of the ink's colour is whole bytes of a row");

void ink_pass(FIBITMAP *page, const PageOptions &options, PagePixels &pixels, RowSink &sink) {
  const ink::PageView view = ink::view_of(page);
  ink::InkOptions found;
  // The finer limit of the two is the one used: 300 by 600 dpi gives 300.
  found.resolution = std::min(pixels.x_resolution, pixels.y_resolution);
  found.black_below = options.grey_below;
  const ink::InkMask mask = ink::find_ink(view, found);
  pixels.channels = view.grey ? 1 : 3;

  // Bytes per row are rounded up: a width of 1001 gives 126 bytes.
  const std::size_t bytes = (std::size_t{pixels.width} + 7) / 8;
  std::vector<std::uint8_t> bits(bytes), colour_bits(bytes);
  if (options.black_text) {
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
      const std::uint8_t *ink = mask.row(y);
      // The mask holds 1 for ink; the sink wants 1 for unpainted.
      for (std::size_t i = 0; i < bytes; ++i) bits[i] = static_cast<std::uint8_t>(~ink[i]);
      sink.mask_row(bits.data());
    }
  } else {
    ink::InkColour colour = ink::ink_colour(view, mask, text_colour_reduction);
    bool coloured = false;
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
      const std::uint8_t *ink = mask.row(y);
      for (std::size_t i = 0; i < bytes; ++i) {
        // A block of the colour covers whole bytes of a row: 8 pixels.
        const bool black = ink[i] == 0 || colour.black_at(static_cast<std::uint32_t>(8 * i), y);
        // A byte without ink gives 0xFF in both rows. A byte with ink lands in exactly one of the
        // two rows; the other row gets 0xFF there.
        bits[i] = static_cast<std::uint8_t>(black ? ~ink[i] : 0xFF);
        colour_bits[i] = static_cast<std::uint8_t>(black ? 0xFF : ~ink[i]);
        coloured = coloured || !black;
      }
      sink.mask_row(bits.data());
      sink.colour_row(colour_bits.data());
    }
    // Without any coloured byte, the text colour fields are left as they were.
    if (coloured) {
      pixels.colour_width = colour.colour.width;
      pixels.colour_height = colour.colour.height;
      pixels.text_colour = std::move(colour.colour.pixels);
    }
  }

  ink::Reduced picture =
      ink::picture_without_ink(view, mask, picture_side(pixels.width, pixels.x_resolution, options),
                               picture_side(pixels.height, pixels.y_resolution, options));
  // A page of text alone, or a picture of white paper, needs no picture.
  if (picture.anything && std::any_of(picture.pixels.begin(), picture.pixels.end(),
                                      [](std::uint8_t b) { return b != 0xFF; })) {
    pixels.picture_width = picture.width;
    pixels.picture_height = picture.height;
    pixels.picture = std::move(picture.pixels);
  }
}

}  // namespace brellum::pdf
