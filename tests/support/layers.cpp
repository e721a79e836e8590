/*
 * Works out from a page Image what its text and picture layers should hold, and checks layer files
 * read back from disk against that. A pixel is text when any of its colour bytes is zero.
 * page_grey and value_grey turn a pixel into a grey level through RGB, palette or photometric, and
 * white_value picks the value that text takes in an 8-bit picture layer. Each check first compares
 * the file's page count, format fields and size, and stops if any differ. It then compares every
 * pixel, describing the first three mismatches and giving the total.
 */
#include "layers.h"

#include <tiffio.h>

#include <sstream>

namespace fixture {

namespace {
// Pages with three or more samples count three colour bytes, so bytes past the third are never
// looked at; other pages count one.
int colour_bytes(const Image &page) {
  return page.samples_per_pixel >= 3 ? 3 : 1;
}
}  // namespace

bool is_text(const Image &page, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t *p = page.pixel(x, y);
  // Only colour bytes are tested: on a three-sample page (0,200,200) is text, while (1,1,1) is
  // not.
  for (int i = 0; i < colour_bytes(page); ++i)
    if (p[i] == 0) return true;
  return false;
}

std::uint8_t page_grey(const Image &page, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t *p = page.pixel(x, y);
  if (colour_bytes(page) == 3) return grey(p[0], p[1], p[2]);
  return value_grey(page, *p);
}

std::uint8_t value_grey(const Image &page, std::uint8_t value) {
  const std::uint8_t *p = &value;
  if (!page.colormap.empty()) {
    auto channel = [&](int c) {
      // The palette holds 256 entries per channel, with channel c starting at c*256; the shift
      // keeps each entry's high byte, so 0xFFFF gives 255.
      return static_cast<std::uint8_t>(page.colormap[c * 256 + *p] >> 8);
    };
    return grey(channel(0), channel(1), channel(2));
  }
  // Without a palette, a MINISWHITE page stores darkness: value 0 reads as grey 255.
  return page.photometric == PHOTOMETRIC_MINISWHITE ? static_cast<std::uint8_t>(255 - *p) : *p;
}

std::uint8_t white_value(const Image &page) {
  std::uint8_t best = 255;
  // Walking down from 254, best moves to any value at least as light as best and strictly lighter
  // than 255. So 255 stays when nothing beats it, and ties go to the lowest value. On a MINISWHITE
  // page with no palette, grey is 255-v, so every step wins and best ends at 0.
  for (int v = 254; v >= 0; --v)
    if (value_grey(page, static_cast<std::uint8_t>(v)) >= value_grey(page, best) &&
        value_grey(page, static_cast<std::uint8_t>(v)) > value_grey(page, 255))
      best = static_cast<std::uint8_t>(v);
  return best;
}

bool black(const Image &layer, std::uint32_t x, std::uint32_t y) {
  const int bit = layer.bit(x, y);
  // A MINISWHITE layer marks black with bit 1; any other photometric marks black with 0.
  return layer.photometric == PHOTOMETRIC_MINISWHITE ? bit == 1 : bit == 0;
}

std::string check_text_layer(const Image &page, const std::string &path) {
  std::ostringstream problems;
  try {
    const ReadBack back = read(path);
    const Image &text = back.image;
    if (back.pages != 1) problems << "pages " << back.pages << "; ";
    if (back.subifds != 0) problems << "carries a SubIFD; ";
    if (text.compression != COMPRESSION_CCITTFAX4)
      problems << "compression " << text.compression << "; ";
    if (text.bits_per_sample != 1 || text.samples_per_pixel != 1)
      problems << "bits " << text.bits_per_sample << " samples " << text.samples_per_pixel << "; ";
    // The pixel loop reads the layer at the page's coordinates, so it runs only when sizes match
    // and no format problem was found.
    if (text.width != page.width || text.height != page.height)
      return problems.str() + "size differs";
    if (!problems.str().empty()) return problems.str();
    int wrong = 0;
    for (std::uint32_t y = 0; y < page.height; ++y)
      for (std::uint32_t x = 0; x < page.width; ++x) {
        // Picture pixels are white, whatever the palette shows for 255.
        const bool expected = is_text(page, x, y) && page_grey(page, x, y) < 128;
        // wrong counts every mismatch, but only while it is below 3 is a pixel described.
        if (black(text, x, y) != expected && wrong++ < 3)
          problems << "pixel (" << x << "," << y << ") "
                   << (expected ? "should be black; " : "should be white; ");
      }
    if (wrong > 0) problems << wrong << " wrong pixels";
  } catch (const std::exception &e) {
    problems << e.what();
  }
  return problems.str();
}

std::string check_picture_layer(const Image &page, const std::string &path) {
  std::ostringstream problems;
  try {
    const ReadBack back = read(path);
    const Image &picture = back.image;
    const int bytes = colour_bytes(page);
    // RGB pages whiten text with 255 in each byte. One-byte pages use white_value, the value that
    // looks lightest through their palette or photometric.
    const std::uint8_t white = bytes == 3 ? 255 : white_value(page);
    if (back.pages != 1) problems << "pages " << back.pages << "; ";
    if (back.subifds != 0) problems << "carries a SubIFD; ";
    if (picture.compression != COMPRESSION_LZW)
      problems << "compression " << picture.compression << "; ";
    // The sample count must equal the page's colour bytes, so a page with four samples expects
    // three here.
    if (picture.bits_per_sample != 8 || picture.samples_per_pixel != bytes ||
        picture.extra_samples != 0)
      problems << "bits " << picture.bits_per_sample << " samples " << picture.samples_per_pixel
               << " extra " << picture.extra_samples << "; ";
    // The palette is compared only when the page has one.
    if (!page.colormap.empty() && picture.colormap != page.colormap)
      problems << "palette differs; ";
    if (picture.width != page.width || picture.height != page.height)
      return problems.str() + "size differs";
    if (!problems.str().empty()) return problems.str();
    int wrong = 0;
    for (std::uint32_t y = 0; y < page.height; ++y)
      for (std::uint32_t x = 0; x < page.width; ++x) {
        const bool text = is_text(page, x, y);
        for (int i = 0; i < bytes; ++i) {
          // Pixels that are not text must keep the page's bytes unchanged.
          const std::uint8_t expected = text ? white : page.pixel(x, y)[i];
          if (picture.pixel(x, y)[i] != expected && wrong++ < 3)
            problems << "pixel (" << x << "," << y << ") byte " << i << " is "
                     << int{picture.pixel(x, y)[i]} << " not " << int{expected} << "; ";
        }
      }
    if (wrong > 0) problems << wrong << " wrong bytes";
  } catch (const std::exception &e) {
    problems << e.what();
  }
  return problems.str();
}

}  // namespace fixture
