// What the PDF section of the benchmark compares with: the first page of a
// TIFF file as the split decodes it, its text layer and its text pixels, and
// its picture reduced from its picture pixels alone (the filter the PDF
// writer uses) to a size DjVu's background accepts.
//
//   bench_pdf_layers PAGE OUT_FOLDER [BLACK_BELOW [REDUCTION]]
// writes page.pnm (P5 grey or P6 colour), text.pbm (black pixels of the text
// layer), text_pixels.pbm (every text pixel) and background.pnm (each side
// divided by REDUCTION, default 3, rounded up); prints "WIDTH HEIGHT DPI
// CHANNELS".
#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "page_encoder.h"
#include "picture_filter.h"
#include "read/decoder_messages.h"
#include "read/page_source.h"
#include "split/pixel_pass.h"
#include "read/read_page.h"
#include "split/text_layer.h"

namespace {

struct File {
  std::FILE *f;
  explicit File(const std::string &path) : f(std::fopen(path.c_str(), "wb")) {
    if (f == nullptr) std::exit(1);
  }
  ~File() { std::fclose(f); }
};

void put_row(File &out, const std::vector<std::uint8_t> &row) {
  std::fwrite(row.data(), 1, row.size(), out.f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs("usage: bench_pdf_layers PAGE OUT_FOLDER [BLACK_BELOW [REDUCTION]]\n", stderr);
    return 2;
  }
  const std::string folder = argv[2];
  const auto black_below = static_cast<std::uint8_t>(argc > 3 ? std::atoi(argv[3]) : 1);
  const std::uint32_t reduction = argc > 4 ? static_cast<std::uint32_t>(std::atoi(argv[4])) : 3;
  const brellum::PageSource source(argv[1]);
  brellum::DecoderMessages messages;
  brellum::LoadedPage loaded = brellum::read_page(source, 0, messages);
  if (!loaded.page) {
    std::fprintf(stderr, "not split: %s\n", loaded.report.reason.c_str());
    return 1;
  }
  FIBITMAP *page = loaded.page.get();
  const std::uint32_t width = FreeImage_GetWidth(page), height = FreeImage_GetHeight(page);
  const brellum::RowRule rule = brellum::row_rule(page, black_below);
  const unsigned bytes = rule.bytes_per_pixel;
  // An 8-bit page through its palette; grey when every entry is.
  std::vector<std::array<std::uint8_t, 3>> colours(256);
  bool grey = true;
  const RGBQUAD *palette = FreeImage_GetPalette(page);
  const bool linear = palette == nullptr || FreeImage_GetColorType(page) == FIC_MINISBLACK;
  for (unsigned v = 0; v < 256; ++v) {
    colours[v] =
        linear ? std::array<std::uint8_t, 3>{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)}
               : std::array<std::uint8_t, 3>{palette[v].rgbRed, palette[v].rgbGreen,
                                             palette[v].rgbBlue};
    grey = grey && colours[v][0] == colours[v][1] && colours[v][1] == colours[v][2];
  }
  const unsigned channels = bytes == 1 && grey ? 1 : 3;
  brellum::pdf::MaskedReduction background(width, height, (width + reduction - 1) / reduction,
                                           (height + reduction - 1) / reduction, channels);
  File page_out(folder + "/page.pnm"), text_out(folder + "/text.pbm"),
      pixels_out(folder + "/text_pixels.pbm");
  std::fprintf(page_out.f, "P%c\n%u %u\n255\n", channels == 1 ? '5' : '6', width, height);
  std::fprintf(text_out.f, "P4\n%u %u\n", width, height);
  std::fprintf(pixels_out.f, "P4\n%u %u\n", width, height);
  std::vector<std::uint8_t> out(std::size_t{width} * channels), bits((width + 7) / 8),
      text_pixels(bits.size());
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t *row = FreeImage_GetScanLine(page, static_cast<int>(height - 1 - y));
    std::fill(text_pixels.begin(), text_pixels.end(), 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t *p = row + std::size_t{x} * bytes;
      std::uint8_t rgb[3];
      if (bytes == 3) {
        rgb[0] = p[FI_RGBA_RED];
        rgb[1] = p[FI_RGBA_GREEN];
        rgb[2] = p[FI_RGBA_BLUE];
      } else {
        std::copy(colours[*p].begin(), colours[*p].end(), rgb);
      }
      std::copy(rgb, rgb + channels, out.begin() + std::size_t{x} * channels);
      if (brellum::is_text(p, rule))
        text_pixels[x / 8] = static_cast<std::uint8_t>(text_pixels[x / 8] | (0x80u >> (x % 8)));
      else
        background.add(x, rgb);
    }
    background.end_row();
    put_row(page_out, out);
    put_row(pixels_out, text_pixels);
    brellum::split_row(row, bits.data(), width, rule);
    for (std::uint8_t &b : bits) b = static_cast<std::uint8_t>(~b);  // PBM: 1 is black
    if (width % 8 != 0) bits.back() &= static_cast<std::uint8_t>(0xFF00u >> (width % 8));
    put_row(text_out, bits);
  }
  const std::vector<std::uint8_t> reduced = background.finish();
  File background_out(folder + "/background.pnm");
  std::fprintf(background_out.f, "P%c\n%u %u\n255\n", channels == 1 ? '5' : '6',
               background.out_width(), background.out_height());
  put_row(background_out, reduced);
  const double dpi =
      loaded.x_resolution > 0 ? loaded.x_resolution : brellum::pdf::assumed_resolution;
  std::printf("%u %u %g %u\n", width, height, dpi, channels);
  return 0;
}
