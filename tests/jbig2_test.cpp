// The JBIG2 encoder checked by an independent decoder: every stream goes
// through jbig2dec and comes back equal to its bitmap, bit for bit.
#include "jbig2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "layers.h"
#include "process.h"
#include "symbols.h"

namespace {

using brellum::jbig2::Bitmap;
using brellum::jbig2::BitmapView;

// The decoder's path, empty when it is not installed.
const std::string &jbig2dec() {
  static const std::string path = [] {
    fixture::Exit found = fixture::run({"/bin/sh", "-c", "command -v jbig2dec"}, "/");
    std::string line = found.status == 0 ? found.out : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
  }();
  return path;
}

bool have_jbig2dec() {
  return !jbig2dec().empty();
}

#define NEED_JBIG2DEC()                                                \
  do {                                                                 \
    if (!have_jbig2dec()) GTEST_SKIP() << "jbig2dec is not installed"; \
  } while (0)

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decodes a page stream (with its globals, if any) as a PDF reader would
// hand them to jbig2dec, and reads the PBM it writes. An empty bitmap with
// `error` set when jbig2dec failed.
Bitmap decode(const std::string &globals, const std::string &page, std::string &error) {
  fixture::TempDir dir;
  std::vector<std::string> argv = {jbig2dec(), "-e", "-t", "pbm", "-o", dir / "out.pbm"};
  if (!globals.empty()) {
    write_file(dir / "globals.jb2", globals);
    argv.push_back(dir / "globals.jb2");
  }
  write_file(dir / "page.jb2", page);
  argv.push_back(dir / "page.jb2");
  const fixture::Exit exit = fixture::run(argv, dir.path());
  // jbig2dec exits 0 after some warnings: any message counts as a fault.
  if (exit.status != 0 || !exit.err.empty()) {
    error = "jbig2dec: status " + std::to_string(exit.status) + ": " + exit.err + exit.out;
    return {};
  }
  const std::string pbm = read_file(dir / "out.pbm");
  std::istringstream in(pbm);
  std::string magic;
  std::uint32_t w = 0, h = 0;
  in >> magic >> w >> h;
  in.get();
  if (magic != "P4") {
    error = "not a PBM";
    return {};
  }
  Bitmap out(w, h);
  const std::size_t offset = static_cast<std::size_t>(in.tellg());
  if (pbm.size() < offset + out.bits.size()) {
    error = "PBM too short";
    return {};
  }
  std::copy(pbm.begin() + static_cast<std::ptrdiff_t>(offset),
            pbm.begin() + static_cast<std::ptrdiff_t>(offset + out.bits.size()), out.bits.begin());
  // Bits past the width are padding, whatever the decoder left there.
  for (std::uint32_t y = 0; y < h && (w & 7); ++y)
    out.bits[y * out.stride + out.stride - 1] &= static_cast<std::uint8_t>(0xFF00u >> (w & 7));
  return out;
}

// Where two bitmaps first differ, for the failure message.
// The numbers of a stream's segments, read from their headers (T.88 7.2).
std::vector<std::uint32_t> segment_numbers(const std::string &stream) {
  std::vector<std::uint32_t> numbers;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(stream.at(at)); };
  const auto word = [&](std::size_t at) {
    return std::uint32_t{byte(at)} << 24 | std::uint32_t{byte(at + 1)} << 16 |
           std::uint32_t{byte(at + 2)} << 8 | byte(at + 3);
  };
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::uint32_t number = word(at);
    numbers.push_back(number);
    const bool long_page = (byte(at + 4) & 0x40) != 0;
    at += 5;
    const unsigned referred = byte(at) >> 5;  // the short form: at most 4
    EXPECT_LE(referred, 4u);
    at += 1;
    at += referred * (number <= 256 ? 1 : number <= 65536 ? 2 : 4);
    at += long_page ? 4 : 1;
    at += 4 + word(at);
  }
  EXPECT_EQ(at, stream.size());
  return numbers;
}

std::string difference(const Bitmap &want, const Bitmap &got) {
  if (want.width != got.width || want.height != got.height)
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " for " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  std::size_t count = 0;
  std::string first;
  for (std::uint32_t y = 0; y < want.height; ++y)
    for (std::uint32_t x = 0; x < want.width; ++x)
      if (want.pixel(x, y) != got.pixel(x, y) && count++ == 0)
        first = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
  return count == 0 ? "" : std::to_string(count) + " pixels differ, first at " + first;
}

void expect_round_trip(const Bitmap &page, const std::string &globals, const std::string &stream,
                       const std::string &what) {
  std::string error;
  const Bitmap got = decode(globals, stream, error);
  ASSERT_TRUE(error.empty()) << what << ": " << error;
  EXPECT_EQ(difference(page, got), "") << what;
}

// Text-like pages: a few dozen glyph shapes in lines, some of them with a
// pixel or two changed as a scan would, plus rules and specks.
Bitmap text_page(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 random(seed);
  Bitmap page(w, h);
  std::vector<Bitmap> glyphs;
  for (int g = 0; g < 30; ++g) {
    Bitmap glyph(8 + random() % 10, 12 + random() % 8);
    for (std::uint32_t y = 0; y < glyph.height; ++y)
      for (std::uint32_t x = 0; x < glyph.width; ++x)
        if ((x == 0 || y == 0 || x + 1 == glyph.width || random() % 3 == 0) && random() % 4)
          glyph.set(x, y);
    glyphs.push_back(glyph);
  }
  for (std::uint32_t base = 30; base + 24 < h; base += 28) {
    for (std::uint32_t x = 10; x + 20 < w;) {
      const Bitmap &glyph = glyphs[random() % glyphs.size()];
      const bool noisy = random() % 4 == 0;
      for (std::uint32_t y = 0; y < glyph.height; ++y)
        for (std::uint32_t gx = 0; gx < glyph.width; ++gx)
          if (glyph.pixel(gx, y) != (noisy && random() % 40 == 0))
            page.set(x + gx, base - glyph.height + y + random() % 2 * (noisy && y == 0));
      x += glyph.width + 2 + random() % 3 + (random() % 7 == 0 ? 8 : 0);
    }
  }
  for (std::uint32_t x = 5; x + 5 < w; ++x) page.set(x, h / 2);
  for (int i = 0; i < 40; ++i) page.set(random() % w, random() % h);
  return page;
}

Bitmap noise_page(std::uint32_t w, std::uint32_t h, unsigned seed, unsigned one_in) {
  std::mt19937 random(seed);
  Bitmap page(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (random() % one_in == 0) page.set(x, y);
  return page;
}

Bitmap filled(std::uint32_t w, std::uint32_t h, bool black) {
  Bitmap page(w, h);
  if (black)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) page.set(x, y);
  return page;
}

// A frame around most of the page: one symbol larger than half the page,
// with a little text inside it.
Bitmap framed(std::uint32_t w, std::uint32_t h) {
  Bitmap page = text_page(w, h, 9);
  for (std::uint32_t x = 2; x + 2 < w; ++x) page.set(x, 1), page.set(x, h - 2);
  for (std::uint32_t y = 1; y + 1 < h; ++y) page.set(2, y), page.set(w - 3, y);
  return page;
}

// Every 16-bit pattern it can fit as a comb under a bar: `count` shapes,
// all different, each one component.
Bitmap combs(std::uint32_t count) {
  const std::uint32_t per_row = 200, w = per_row * 19, h = (count + per_row - 1) / per_row * 4;
  Bitmap page(w, h);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t x = i % per_row * 19, y = i / per_row * 4;
    for (std::uint32_t b = 0; b < 16; ++b) {
      page.set(x + b, y);
      if ((i >> b) & 1) page.set(x + b, y + 1);
    }
    page.set(x + 16, y);  // no shape is the empty comb's bar alone
  }
  return page;
}

struct Case {
  const char *name;
  std::function<Bitmap()> make;
};

std::vector<Case> cases() {
  return {
      {"text", [] { return text_page(700, 500, 1); }},
      {"text_odd_width", [] { return text_page(613, 301, 2); }},
      {"noise_half", [] { return noise_page(333, 200, 3, 2); }},
      {"noise_sparse", [] { return noise_page(257, 190, 4, 37); }},
      {"white", [] { return filled(640, 480, false); }},
      {"black", [] { return filled(645, 47, true); }},
      {"one_white_pixel", [] { return filled(1, 1, false); }},
      {"one_black_pixel", [] { return filled(1, 1, true); }},
      {"tall_thin", [] { return noise_page(1, 3000, 5, 3); }},
      {"wide_short", [] { return noise_page(5000, 2, 6, 5); }},
      {"width_9", [] { return text_page(9, 140, 7); }},
      {"framed", [] { return framed(400, 300); }},
  };
}

TEST(Jbig2Generic, DecodesToTheBitmap) {
  NEED_JBIG2DEC();
  for (const Case &c : cases()) {
    const Bitmap page = c.make();
    expect_round_trip(page, "", brellum::jbig2::encode_generic_page(page.view()), c.name);
  }
}

// The caller's stride and the bits past the width are the caller's own.
TEST(Jbig2Generic, ReadsThroughTheCallersStride) {
  NEED_JBIG2DEC();
  const Bitmap page = text_page(301, 120, 8);
  const std::size_t stride = page.stride + 5;
  std::vector<std::uint8_t> rows(stride * page.height, 0xFF);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    std::copy_n(page.bits.begin() + static_cast<std::ptrdiff_t>(y * page.stride), page.stride,
                rows.begin() + static_cast<std::ptrdiff_t>(y * stride));
    rows[y * stride + page.stride - 1] |= 0x07;  // 301 = 37 * 8 + 5: three stray bits
  }
  const BitmapView view{page.width, page.height, stride, rows.data()};
  expect_round_trip(page, "", brellum::jbig2::encode_generic_page(view), "strided");
}

TEST(Jbig2Symbols, ComponentsPaintThePageBack) {
  for (const Case &c : cases()) {
    const Bitmap page = c.make();
    const brellum::jbig2::PageSymbols symbols = brellum::jbig2::collect_symbols(page.view());
    EXPECT_EQ(difference(page, brellum::jbig2::paint(symbols)), "") << c.name;
  }
}

TEST(Jbig2Symbols, PageDecodesToTheBitmap) {
  NEED_JBIG2DEC();
  for (const Case &c : cases()) {
    const Bitmap page = c.make();
    expect_round_trip(page, "", brellum::jbig2::encode_page(page.view()), c.name);
  }
}

TEST(Jbig2Symbols, SixtyFiveThousandSymbols) {
  NEED_JBIG2DEC();
  const Bitmap page = combs(65000);
  EXPECT_EQ(brellum::jbig2::collect_symbols(page.view()).shapes.size(), 65000u);
  expect_round_trip(page, "", brellum::jbig2::encode_page(page.view()), "65000 shapes");
}

// `count` lone pixels, two apart, `per_row` to a row: each its own run, its
// own component and a one-byte bitmap, so collecting them counts exactly
// count * (run + component + 1) bytes.
Bitmap lone_pixels(std::uint32_t count, std::uint32_t per_row) {
  Bitmap page(2 * per_row, 2 * ((count + per_row - 1) / per_row));
  for (std::uint32_t i = 0; i < count; ++i) page.set(i % per_row * 2, i / per_row * 2);
  return page;
}

// Collecting stops at its bound, whatever the page: at the bound exactly it
// keeps what the unbounded collection keeps; a byte less, or on noise that
// percolates into one huge component or breaks into millions, it keeps
// nothing.
TEST(Jbig2Symbols, CollectingStopsAtItsBound) {
  using brellum::jbig2::collect_component_bytes;
  using brellum::jbig2::collect_run_bytes;
  const std::size_t each = collect_run_bytes + collect_component_bytes + 1;
  const Bitmap few = lone_pixels(1000, 40), text = text_page(700, 500, 5);
  const std::size_t lots = std::size_t{16} << 20;
  struct Bound {
    const char *name;
    const Bitmap *page;
    std::size_t most;
    bool kept;
  } bounds[] = {
      {"lone pixels, at the bound", &few, 1000 * each, true},
      {"lone pixels, a byte under", &few, 1000 * each - 1, false},
      {"lone pixels, one component's runs", &few, collect_run_bytes, false},
      {"text, a generous bound", &text, lots, true},
      {"text, no room", &text, 0, false},
  };
  for (const Bound &b : bounds) {
    brellum::jbig2::PageSymbols symbols;
    symbols.placements.push_back({});  // left empty when it gives up
    const bool kept = brellum::jbig2::collect_symbols(b.page->view(), b.most, symbols);
    EXPECT_EQ(kept, b.kept) << b.name;
    if (kept) {
      EXPECT_EQ(difference(*b.page, brellum::jbig2::paint(symbols)), "") << b.name;
      EXPECT_EQ(symbols.placements.size(),
                brellum::jbig2::collect_symbols(b.page->view()).placements.size())
          << b.name;
    } else {
      EXPECT_TRUE(symbols.placements.empty() && symbols.shapes.empty()) << b.name;
    }
  }
  // A random 2000 x 2000 mask: a million runs, past 16 MiB whatever they join.
  for (const unsigned one_in : {2u, 5u}) {
    brellum::jbig2::PageSymbols symbols;
    EXPECT_FALSE(
        brellum::jbig2::collect_symbols(noise_page(2000, 2000, 3, one_in).view(), lots, symbols))
        << "noise, one pixel in " << one_in;
  }
}

// The text layers of real pages, as the split makes them, alone and as one
// run: the shared corpus, where it is present.
TEST(Jbig2Symbols, CorpusTextLayers) {
  NEED_JBIG2DEC();
  const std::string corpus = std::string(BRELLUM_SOURCE_DIR) + "/../shared/corpus/files/";
  const std::vector<std::string> names = {
      "twelvemonkeys__imageio-tiff_src_test_resources_tiff_old-style-jpeg-inconsistent-metadata."
      "tif",
      "twelvemonkeys__imageio-tiff_src_test_resources_tiff_xerox-jpeg-ycbcr-weird-coefficients.tif",
      "twelvemonkeys__imageio-tiff_src_test_resources_tiff_scan-lzw-8bit-colormap.tiff",
  };
  std::vector<Bitmap> layers;
  for (const std::string &name : names) {
    if (!fixture::exists(corpus + name)) continue;
    fixture::TempDir dir;
    std::filesystem::copy_file(corpus + name, dir / "page.tif");
    const fixture::Exit split = fixture::run({SPLITLAYERS, "page.tif"}, dir.path());
    ASSERT_EQ(split.status, 0) << name << ": " << split.err;
    const fixture::Image text = fixture::read(dir / "txt_page.tif").image;
    Bitmap layer(text.width, text.height);
    for (std::uint32_t y = 0; y < text.height; ++y)
      for (std::uint32_t x = 0; x < text.width; ++x)
        if (fixture::black(text, x, y)) layer.set(x, y);
    expect_round_trip(layer, "", brellum::jbig2::encode_page(layer.view()), name);
    layers.push_back(std::move(layer));
  }
  if (layers.empty()) GTEST_SKIP() << "the shared corpus is not here";
  std::vector<brellum::jbig2::PageSymbols> symbols;
  for (const Bitmap &b : layers) symbols.push_back(brellum::jbig2::collect_symbols(b.view()));
  std::vector<const brellum::jbig2::PageSymbols *> pages;
  for (const auto &s : symbols) pages.push_back(&s);
  const brellum::jbig2::EncodedRun run = brellum::jbig2::encode_run(pages);
  for (std::size_t i = 0; i < layers.size(); ++i)
    expect_round_trip(layers[i], run.globals, run.pages[i], "corpus run page " + std::to_string(i));
}

// Pages of one run share the symbols met on more than one of them through
// the globals; each page still decodes to itself alone.
TEST(Jbig2Symbols, RunSharesSymbolsThroughTheGlobals) {
  NEED_JBIG2DEC();
  const std::vector<Bitmap> bitmaps = {text_page(700, 500, 11), text_page(650, 480, 11),
                                       filled(30, 20, false),   text_page(700, 500, 11),
                                       filled(3, 3, true),      noise_page(90, 70, 13, 9)};
  std::vector<brellum::jbig2::PageSymbols> symbols;
  for (const Bitmap &b : bitmaps) symbols.push_back(brellum::jbig2::collect_symbols(b.view()));
  std::vector<const brellum::jbig2::PageSymbols *> pages;
  for (const auto &s : symbols) pages.push_back(&s);
  const brellum::jbig2::EncodedRun run = brellum::jbig2::encode_run(pages);
  ASSERT_EQ(run.pages.size(), bitmaps.size());
  ASSERT_FALSE(run.globals.empty());
  for (std::size_t i = 0; i < bitmaps.size(); ++i)
    expect_round_trip(bitmaps[i], run.globals, run.pages[i], "page " + std::to_string(i));
  // A page's segments and the globals' are one numbering: no number twice,
  // whichever way the page is coded (the noise page is one generic region).
  const std::vector<std::uint32_t> global_numbers = segment_numbers(run.globals);
  for (std::size_t i = 0; i < bitmaps.size(); ++i)
    for (const std::uint32_t number : segment_numbers(run.pages[i]))
      EXPECT_EQ(std::count(global_numbers.begin(), global_numbers.end(), number), 0)
          << "page " << i << " numbers a segment " << number << " as the globals do";
  // The repeated page takes its symbols from the globals: without them it
  // cannot be decoded, and its own stream is smaller than the page alone.
  std::string error;
  decode("", run.pages[3], error);
  EXPECT_FALSE(error.empty()) << "a page that needs the globals decoded without them";
  EXPECT_LT(run.pages[3].size(), brellum::jbig2::encode_page(bitmaps[3].view()).size());
}

}  // namespace
