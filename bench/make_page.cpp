// Writes an A4 test page for the benchmark: text lines on slightly noisy
// paper, a photo-like region with a few pure-black dots, LZW compressed.
//
//   make_page OUT DPI grey|rgb [a3]   (a3: an A3 page instead)
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Xorshift generator; a zero state would stay zero, and both seeds used here are nonzero. next
// returns bits 16 to 47, and noise returns a value from -amplitude to amplitude.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
  int noise(int amplitude) { return static_cast<int>(next() % (2 * amplitude + 1)) - amplitude; }
};

// Paper and photo pass a floor of 1, so a 0 byte appears only in text pixels and the photo's dots.
std::uint8_t clamp(int v, int low) {
  return static_cast<std::uint8_t>(std::min(255, std::max(low, v)));
}

// 5 by 7 cells make 35 bits, which fit a uint64_t.
constexpr int glyph_columns = 5, glyph_rows = 7, glyph_kinds = 40;

struct Layout {
  int width, height, dpi;
  int margin, line_pitch, glyph_width, glyph_height;
  int photo_left, photo_top, photo_right, photo_bottom;
  std::vector<std::uint64_t> glyphs;          // 35 bits each
  std::vector<std::vector<int>> line_glyphs;  // -1 for a space
  std::vector<int> line_colour;
};

// At 300 dpi: margin 225, size 50, glyph height 35, glyph width 30, line pitch 55.
Layout layout(int width, int height, int dpi) {
  Layout l{};
  l.width = width;
  l.height = height;
  l.dpi = dpi;
  l.margin = dpi * 3 / 4;
  const int size = std::max(7, dpi / 6);  // a 12 pt face
  l.glyph_height = size * 7 / 10;
  l.glyph_width = std::max(5, l.glyph_height * 6 / 7);
  l.line_pitch = size * 11 / 10;
  l.photo_left = width * 45 / 100;
  l.photo_right = width - l.margin;
  l.photo_top = height * 30 / 100;
  l.photo_bottom = height * 58 / 100;
  // The fixed seed makes every run draw the same glyphs and lines.
  Random random{0x9E3779B97F4A7C15ull};
  for (int g = 0; g < glyph_kinds; ++g) {
    std::uint64_t bits = 0;
    for (int b = 0; b < glyph_columns * glyph_rows; ++b)
      if (random.next() % 100 < 43) bits |= std::uint64_t{1} << b;
    l.glyphs.push_back(bits);
  }
  // For example an A4 page at 300 dpi is 2480 wide: (2480 - 450) / 30 = 67 columns; each line
  // wants 56 to 67 cells, in words of 2 to 9 glyphs, each followed by a space.
  const int columns = (width - 2 * l.margin) / l.glyph_width;
  for (int y = l.margin; y + l.line_pitch < height - l.margin; y += l.line_pitch) {
    std::vector<int> line;
    const int length = columns - static_cast<int>(random.next() % (columns / 6 + 1));
    while (static_cast<int>(line.size()) < length) {
      const int word = 2 + static_cast<int>(random.next() % 8);
      for (int i = 0; i < word; ++i) line.push_back(static_cast<int>(random.next() % glyph_kinds));
      line.push_back(-1);
    }
    l.line_glyphs.push_back(line);
    // A value of 0 or 1 marks the line as coloured; 2 to 9 are black.
    l.line_colour.push_back(static_cast<int>(random.next() % 10));  // 0, 1: coloured text
  }
  return l;
}

bool in_photo(const Layout &l, int x, int y) {
  return x >= l.photo_left && x < l.photo_right && y >= l.photo_top && y < l.photo_bottom;
}

// Whether (x, y) is on a stroke of a glyph of a text line.
bool on_text(const Layout &l, int x, int y, int *colour) {
  // y picks a line and a row inside the glyph; rows from the glyph height up to the pitch are
  // blank leading. x picks a cell, and its width is divided into six columns so that the sixth
  // stays blank. For example at 300 dpi, dx 12 gives column 2 and dy 20 gives row 4, so bit 22.
  if (x < l.margin || y < l.margin) return false;
  const int line = (y - l.margin) / l.line_pitch;
  if (line >= static_cast<int>(l.line_glyphs.size())) return false;
  const int dy = (y - l.margin) % l.line_pitch;
  if (dy >= l.glyph_height) return false;
  const int cell = (x - l.margin) / l.glyph_width;
  const std::vector<int> &glyphs = l.line_glyphs[line];
  if (cell >= static_cast<int>(glyphs.size()) || glyphs[cell] < 0) return false;
  const int dx = (x - l.margin) % l.glyph_width;
  const int column = dx * (glyph_columns + 1) / l.glyph_width;  // one blank column between glyphs
  if (column >= glyph_columns) return false;
  const int row = dy * glyph_rows / l.glyph_height;
  *colour = l.line_colour[line];
  return (l.glyphs[glyphs[cell]] >> (row * glyph_columns + column)) & 1;
}

}  // namespace

int main(int argc, char **argv) {
  if ((argc != 4 && argc != 5) ||
      (std::strcmp(argv[3], "grey") != 0 && std::strcmp(argv[3], "rgb") != 0) ||
      (argc == 5 && std::strcmp(argv[4], "a3") != 0)) {
    std::fputs("usage: make_page OUT DPI grey|rgb [a3]\n", stderr);
    return 2;
  }
  const int dpi = std::atoi(argv[2]);
  const int samples = std::strcmp(argv[3], "rgb") == 0 ? 3 : 1;
  const bool a3 = argc == 5;
  // 4960 by 7016 is A4 at 600 dpi, scaled to the requested resolution; 300 dpi gives 2480 by 3508.
  const int width = dpi * (a3 ? 7016 : 4960) / 600;  // A4, or A3
  const int height = dpi * (a3 ? 9921 : 7016) / 600;
  const Layout l = layout(width, height, dpi);

  TIFF *tif = TIFFOpen(argv[1], "w");
  if (tif == nullptr) return 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // The horizontal predictor makes LZW compress the smooth rows better.
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);

  Random random{12345};
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * samples);
  std::uint64_t text_pixels = 0;
  // A dot falls where (x * 7919 + y * 104729) is a multiple of 14503; dots count as text pixels
  // and skip the photo's colour.
  const int dot_period = 14503;  // one photo pixel in about that many is pure black
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t *p = row.data() + static_cast<std::size_t>(x) * samples;
      int colour = 0;
      if (in_photo(l, x, y)) {
        const double u = static_cast<double>(x - l.photo_left) / (l.photo_right - l.photo_left);
        const double v = static_cast<double>(y - l.photo_top) / (l.photo_bottom - l.photo_top);
        const int base = static_cast<int>(120 + 90 * std::sin(7 * u + 3 * v) * std::cos(5 * v));
        if ((x * 7919 + y * 104729) % dot_period == 0) {
          std::fill(p, p + samples, 0);
          ++text_pixels;
          continue;
        }
        p[0] = clamp(base + random.noise(6), 1);
        if (samples == 3) {
          p[1] = clamp(base + static_cast<int>(60 * std::sin(11 * v)) + random.noise(6), 1);
          p[2] = clamp(255 - base + random.noise(6), 1);
        }
      } else if (on_text(l, x, y, &colour)) {
        ++text_pixels;
        // Grey pages and black lines get all zero bytes; colour 0 gives (0, 0, 150) and colour 1
        // gives (170, 0, 0).
        if (samples == 1 || colour > 1) {
          std::fill(p, p + samples, 0);
        } else {  // coloured text: one or two zero bytes
          p[0] = colour == 0 ? 0 : 170;
          p[1] = 0;
          p[2] = colour == 0 ? 150 : 0;
        }
      } else {
        // Paper channels centre on 244, 241 and 238, with noise of ±4.
        for (int s = 0; s < samples; ++s) p[s] = clamp(244 - 3 * s + random.noise(4), 1);
      }
    }
    // A failed row closes the TIFF, leaving a partial file, and returns 1.
    if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) < 0) {
      TIFFClose(tif);
      return 1;
    }
  }
  TIFFClose(tif);
  // Prints the size and the share of pixels written as text or dots.
  std::printf("%d %d %.1f\n", width, height,
              100.0 * static_cast<double>(text_pixels) / (static_cast<double>(width) * height));
  return 0;
}
