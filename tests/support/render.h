// A PDF document as three independent readers draw it: poppler (pdftoppm),
// mupdf (mutool draw) and Ghostscript, each page read back from the netpbm
// file the reader wrote; and what qpdf and poppler tell about its structure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 1;  // 1 grey, 3 red, green, blue
  std::vector<std::uint8_t> pixels;
  const std::uint8_t *at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * channels;
  }
};

// Reads a binary PGM (P5) or PPM (P6) of depth 255; throws when it cannot.
Raster read_pnm(const std::string &path);

struct Reader {
  const char *name;
  // Renders page `page` (1 first) of `pdf` at `dpi` into `out` (a netpbm
  // file), in grey or in colour; returns the command's exit status.
  int (*render)(const std::string &pdf, unsigned page, unsigned dpi, bool colour,
                const std::string &out);
};

// pdftoppm, mutool draw and gs.
const std::vector<Reader> &readers();

// Every page of `pdf`, drawn by `reader`; throws when a page cannot be drawn.
std::vector<Raster> draw(const Reader &reader, const std::string &pdf, unsigned pages, unsigned dpi,
                         bool colour, const std::string &scratch);

struct PdfImage {
  unsigned page = 0;
  std::string type;  // image, stencil, smask...
  std::uint32_t width = 0, height = 0;
  std::string colour;    // gray, rgb, -
  std::string encoding;  // ccitt, jpeg...
};

// The images of each page as pdfimages -list tells them.
std::vector<PdfImage> images(const std::string &pdf);

// pdfinfo's page count, and its size of page `page` in points.
unsigned page_count(const std::string &pdf);
void page_size(const std::string &pdf, unsigned page, double &width, double &height);

// qpdf --check: "" when clean, else what it said.
std::string qpdf_check(const std::string &pdf);

}  // namespace fixture
