// What the two layers of a page must hold, computed from the page alone, and
// checks of written layer files read back with libtiff.
#pragma once

#include <string>

#include "tiff_file.h"

namespace fixture {

// A pixel with a zero byte is text.
bool is_text(const Image &page, std::uint32_t x, std::uint32_t y);

// The grey level FreeImage's threshold sees for the page's pixel.
std::uint8_t page_grey(const Image &page, std::uint32_t x, std::uint32_t y);

// The grey level of an 8-bit value through the page's palette or photometric.
std::uint8_t value_grey(const Image &page, std::uint8_t value);

// The value text pixels of an 8-bit page take in the picture layer: 255 when
// it is as light as any value, else the lowest of the lightest values.
std::uint8_t white_value(const Image &page);

// Whether a pixel of a written 1-bit layer is black, by its photometric.
bool black(const Image &layer, std::uint32_t x, std::uint32_t y);

// Checks the text layer file: one page, G4, 1 bit, and black exactly where the
// page's text pixels have a grey below 128. Returns "" or what is wrong.
std::string check_text_layer(const Image &page, const std::string &path);

// Checks the picture layer file: one page, LZW, the page's depth as one or
// three samples, the page's palette, and the page with text pixels white
// (white_value for 8-bit pages).
std::string check_picture_layer(const Image &page, const std::string &path);

}  // namespace fixture
