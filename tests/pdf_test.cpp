// splitlayers-pdf as a user runs it, its documents drawn by poppler, mupdf
// and Ghostscript at the page's resolution and held against the text layer
// splitlayers writes for the same page, read with libtiff.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "layers.h"
#include "process.h"
#include "render.h"
#include "tiff_edit.h"

using namespace fixture;

namespace {

using Names = std::vector<std::string>;

Exit pdf(const TempDir &dir, const Names &args, const Names &env = {}) {
  Names argv{SPLITLAYERS_PDF};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir.path(), env);
}

// A fixed date of making, for documents compared byte for byte.
const Names same_date = {"SOURCE_DATE_EPOCH=1700000000"};

// The text layer splitlayers writes for a one-page file in `dir`.
Image text_layer(const TempDir &dir, const std::string &name) {
  const Exit r = run({SPLITLAYERS, name}, dir.path());
  if (r.status != 0) throw std::runtime_error("splitlayers failed: " + r.err);
  return read(dir / ("txt_" + name)).image;
}

// Letters of text pixels on a picture: blocks of three to five pixels whose
// colours have a zero byte, on a gradient without any. `colours` picks the
// text colours: black, dark (one zero byte) and light (a zero byte, but too
// light to be black in the text layer).
Image lettered(std::uint32_t width, std::uint32_t height, std::uint16_t samples, float dpi,
               unsigned seed) {
  std::mt19937 random(seed);
  Image page = make(width, height, samples, [&](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
    return static_cast<std::uint8_t>(60 + (x * 3 + y * 2 + s * 40) % 190);
  });
  const std::uint8_t texts[][3] = {{0, 0, 0}, {0, 0, 0}, {255, 0, 255}, {0, 255, 255}, {30, 0, 90}};
  for (int letter = 0; letter < static_cast<int>(width * height / 60); ++letter) {
    const std::uint32_t x0 = random() % width, y0 = random() % height;
    const std::uint32_t w = 3 + random() % 3, h = 3 + random() % 3;
    const auto &colour = texts[random() % 5];
    for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y)
      for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x)
        for (std::uint16_t s = 0; s < samples; ++s)
          page.rows[y * page.row_bytes() + x * samples + s] = samples == 1 ? 0 : colour[s];
  }
  page.x_resolution = page.y_resolution = dpi;
  return page;
}

// Whether a reader drew a page of `width` x `height` pixels: some round a
// size in points up, which adds a column or a row past the page's own.
bool drawn_size(const Raster &drawn, std::uint32_t width, std::uint32_t height) {
  return (drawn.width == width || drawn.width == width + 1) &&
         (drawn.height == height || drawn.height == height + 1);
}

// What is wrong with `drawn` against the text layer: a black pixel of the
// layer that is not black, or a size that differs.
std::string black_where_text(const Raster &drawn, const Image &text) {
  if (!drawn_size(drawn, text.width, text.height))
    return "drawn " + std::to_string(drawn.width) + " x " + std::to_string(drawn.height) +
           ", layer " + std::to_string(text.width) + " x " + std::to_string(text.height);
  int wrong = 0;
  std::string first;
  for (std::uint32_t y = 0; y < text.height; ++y)
    for (std::uint32_t x = 0; x < text.width; ++x) {
      if (!black(text, x, y)) continue;
      const std::uint8_t *p = drawn.at(x, y);
      if (std::all_of(p, p + drawn.channels, [](std::uint8_t v) { return v == 0; })) continue;
      if (wrong++ == 0)
        first = " first at (" + std::to_string(x) + "," + std::to_string(y) +
                "): " + std::to_string(p[0]);
    }
  return wrong == 0 ? "" : std::to_string(wrong) + " text pixels not black;" + first;
}

std::size_t black_count(const Image &text) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < text.height; ++y)
    for (std::uint32_t x = 0; x < text.width; ++x) n += black(text, x, y) ? 1 : 0;
  return n;
}

void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// Grey, colour, palette and min-is-white pages, of widths that are no
// multiple of 8, at several resolutions: every black pixel of the text layer
// is black in each reader, drawn at the page's resolution.
TEST(PdfDocument, TextLayerExactInEveryReader) {
  struct Case {
    const char *name;
    Image page;
  };
  std::vector<Case> cases;
  cases.push_back({"grey 150 dpi", lettered(61, 45, 1, 150, 1)});
  cases.push_back({"rgb 150 dpi", lettered(61, 45, 3, 150, 2)});
  cases.push_back({"rgb 200 dpi", lettered(75, 50, 3, 200, 3)});
  Image palette = lettered(53, 40, 1, 100, 4);
  palette.photometric = 3;
  palette.colormap = fixture::palette([](int i) {
    return std::array<int, 3>{i, (i * 5) % 256, 255 - i};
  });
  cases.push_back({"palette 100 dpi", palette});
  cases.push_back({"rgb 300 dpi", lettered(97, 41, 3, 300, 5)});

  for (const Case &c : cases) {
    TempDir dir;
    write(dir / "page.tif", c.page);
    const Image text = text_layer(dir, "page.tif");
    ASSERT_GT(black_count(text), 20u) << c.name;
    const Exit r = pdf(dir, {"--text", "zero", "-o", "doc.pdf", "page.tif"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "") << c.name;
    EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "") << c.name;
    ASSERT_EQ(page_count(dir / "doc.pdf"), 1u) << c.name;
    double width = 0, height = 0;
    page_size(dir / "doc.pdf", 1, width, height);
    EXPECT_NEAR(width, c.page.width * 72.0 / c.page.x_resolution, 0.01) << c.name;
    EXPECT_NEAR(height, c.page.height * 72.0 / c.page.y_resolution, 0.01) << c.name;
    const auto dpi = static_cast<unsigned>(c.page.x_resolution);
    for (const Reader &reader : readers()) {
      const std::vector<Raster> drawn = draw(reader, dir / "doc.pdf", 1, dpi, false, dir.path());
      EXPECT_EQ(black_where_text(drawn[0], text), "") << c.name << ", " << reader.name;
    }
  }
}

// Letters on a flat grey: the picture around them keeps its grey in every
// reader. A reduction that averaged the whitened text pixels in would draw
// a pale halo around each letter.
TEST(PdfDocument, NoHaloAroundLetters) {
  for (const std::uint16_t samples : {1, 3}) {
    Image page = make(96, 72, samples, [](auto, auto, auto) { return std::uint8_t{110}; });
    for (std::uint32_t y = 0; y < page.height; ++y)
      for (std::uint32_t x = 0; x < page.width; ++x)
        if ((x / 2 + y / 3) % 4 == 0 && x % 11 != 0)
          for (std::uint16_t s = 0; s < samples; ++s)
            page.rows[y * page.row_bytes() + x * samples + s] = 0;
    page.x_resolution = page.y_resolution = 150;
    TempDir dir;
    write(dir / "page.tif", page);
    ASSERT_EQ(pdf(dir, {"-o", "doc.pdf", "page.tif"}).status, 0);
    for (const Reader &reader : readers()) {
      const Raster drawn = draw(reader, dir / "doc.pdf", 1, 150, false, dir.path())[0];
      ASSERT_TRUE(drawn_size(drawn, page.width, page.height));
      int worst = 0;
      for (std::uint32_t y = 0; y < page.height; ++y)
        for (std::uint32_t x = 0; x < page.width; ++x)
          if (!is_text(page, x, y)) worst = std::max(worst, std::abs(*drawn.at(x, y) - 110));
      EXPECT_LE(worst, 12) << reader.name << " samples " << samples;
    }
  }
}

// Files of one and of several pages: every page of every file, in order,
// each with its own size and its own text.
TEST(PdfDocument, EveryPageOfEveryFileInOrder) {
  TempDir dir;
  const std::vector<Image> pages = {lettered(40, 30, 1, 150, 11), lettered(48, 36, 3, 150, 12),
                                    lettered(56, 24, 1, 150, 13), lettered(32, 40, 3, 150, 14)};
  write(dir / "two.tif", std::vector<Image>{pages[0], pages[1]});
  write(dir / "one.tif", pages[2]);
  write(dir / "last.tif", pages[3]);
  std::vector<Image> texts;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string name = "alone" + std::to_string(i) + ".tif";
    write(dir / name, pages[i]);
    texts.push_back(text_layer(dir, name));
  }
  const Exit r =
      pdf(dir, {"--text", "zero", "-o", "doc.pdf", "two.tif", "one.tif", "last.tif"}, same_date);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "");
  ASSERT_EQ(page_count(dir / "doc.pdf"), 4u);
  for (unsigned p = 1; p <= 4; ++p) {
    double width = 0, height = 0;
    page_size(dir / "doc.pdf", p, width, height);
    EXPECT_NEAR(width, pages[p - 1].width * 72.0 / 150, 0.01) << p;
    EXPECT_NEAR(height, pages[p - 1].height * 72.0 / 150, 0.01) << p;
  }
  for (const Reader &reader : readers()) {
    const std::vector<Raster> drawn = draw(reader, dir / "doc.pdf", 4, 150, false, dir.path());
    for (unsigned p = 0; p < 4; ++p)
      EXPECT_EQ(black_where_text(drawn[p], texts[p]), "") << reader.name << " page " << p + 1;
  }
  // Pages run on several threads are put together in the same order.
  for (const char *jobs : {"1", "3"}) {
    const std::string name = std::string("jobs") + jobs + ".pdf";
    ASSERT_EQ(
        pdf(dir, {"--text", "zero", "--jobs", jobs, "-o", name, "two.tif", "one.tif", "last.tif"},
            same_date)
            .status,
        0);
    EXPECT_EQ(file_bytes(dir / name), file_bytes(dir / "doc.pdf")) << jobs;
  }
}

// A later page whose directory needs the mending a first page gets (a
// one-sample page without SamplesPerPixel) is read from a mended copy of its
// own directory, and split as it is when it is a file's only page.
TEST(PdfDocument, LaterPagesMendedLikeTheFirst) {
  TempDir dir;
  const Image first = lettered(36, 20, 1, 150, 61), second = lettered(44, 28, 1, 150, 62);
  write(dir / "two.tif", std::vector<Image>{first, second}, WriteOptions{}.no_samples_tag());
  write(dir / "second.tif", second, WriteOptions{}.no_samples_tag());
  const Image text = text_layer(dir, "second.tif");
  ASSERT_GT(black_count(text), 20u);
  const Exit r = pdf(dir, {"--text", "zero", "-o", "doc.pdf", "two.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(page_count(dir / "doc.pdf"), 2u);
  for (const Reader &reader : readers())
    EXPECT_EQ(black_where_text(draw(reader, dir / "doc.pdf", 2, 150, false, dir.path())[1], text),
              "")
        << reader.name;
}

// A page that cannot be made fails the document, named by its file and page
// number with splitlayers' own reason, unless --skip-bad-pages, which writes
// the other pages and still fails.
TEST(PdfDocument, BadPages) {
  struct Case {
    const char *name;
    unsigned page;  // of the bad file
    void (*make)(const TempDir &);
  } cases[] = {
      {"missing", 1, [](const TempDir &) {}},
      {"four bits", 2,
       [](const TempDir &d) {
         Image deep = lettered(20, 10, 1, 150, 21);
         deep.bits_per_sample = 4;
         deep.rows.resize(deep.row_bytes() * deep.height, 0x40);
         write(d / "bad.tif", std::vector<Image>{lettered(20, 10, 1, 150, 22), deep});
       }},
      {"cut short", 1,
       [](const TempDir &d) {
         write(d / "bad.tif", lettered(30, 20, 1, 150, 23), WriteOptions{}.strips(4));
         move_last_strip_to_end(d / "bad.tif", 10);
       }},
      {"a PNG image", 1,
       [](const TempDir &d) { write_bytes(d / "bad.tif", std::string("\x89PNG\r\n\x1a\n", 8)); }},
  };
  for (const Case &c : cases) {
    TempDir dir;
    write(dir / "good.tif", lettered(30, 20, 3, 150, 24));
    c.make(dir);
    // What splitlayers says of the same page, alone in a file.
    std::string alone = "bad.tif";
    if (c.page == 2) {
      Image deep = lettered(20, 10, 1, 150, 21);
      deep.bits_per_sample = 4;
      deep.rows.resize(deep.row_bytes() * deep.height, 0x40);
      write(dir / "bad2.tif", deep);
      alone = "bad2.tif";
    }
    const Exit own = run({SPLITLAYERS, alone}, dir.path());
    ASSERT_EQ(lines(own.err).size(), 1u) << c.name << ": " << own.err;
    const std::string reason = own.err.substr(own.err.find(alone + ": ") + alone.size() + 2);
    write_bytes(dir / "doc.pdf", "old");

    const Exit r = pdf(dir, {"-o", "doc.pdf", "good.tif", "bad.tif", "good.tif"});
    EXPECT_EQ(r.status, 1) << c.name;
    const Names said = lines(r.err);
    ASSERT_EQ(said.size(), 2u) << c.name << ": " << r.err;
    EXPECT_EQ(said[0] + "\n",
              "splitlayers-pdf: bad.tif: page " + std::to_string(c.page) + ": " + reason)
        << c.name;
    EXPECT_EQ(said[1].rfind("splitlayers-pdf: doc.pdf: not written", 0), 0u) << said[1];
    EXPECT_EQ(file_bytes(dir / "doc.pdf"), std::vector<std::uint8_t>({'o', 'l', 'd'})) << c.name;

    const Exit skipped =
        pdf(dir, {"--skip-bad-pages", "-o", "doc.pdf", "good.tif", "bad.tif", "good.tif"});
    EXPECT_EQ(skipped.status, 1) << c.name;
    EXPECT_EQ(lines(skipped.err), Names{said[0]}) << c.name;
    EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "") << c.name;
    EXPECT_EQ(page_count(dir / "doc.pdf"), c.page == 2 ? 3u : 2u) << c.name;
  }
}

// A page without a resolution is laid out at 300 dpi.
TEST(PdfDocument, PageWithoutResolution) {
  TempDir dir;
  Image page = lettered(75, 60, 1, 0, 31);
  write(dir / "page.tif", page);
  const Image text = text_layer(dir, "page.tif");
  ASSERT_EQ(pdf(dir, {"--text", "zero", "-o", "doc.pdf", "page.tif"}).status, 0);
  double width = 0, height = 0;
  page_size(dir / "doc.pdf", 1, width, height);
  EXPECT_NEAR(width, 75 * 72.0 / 300, 0.01);
  EXPECT_NEAR(height, 60 * 72.0 / 300, 0.01);
  for (const Reader &reader : readers())
    EXPECT_EQ(black_where_text(draw(reader, dir / "doc.pdf", 1, 300, false, dir.path())[0], text),
              "")
        << reader.name;
}

// Red and black letters: with --text-colour the red ones are red and the
// black ones exactly black in every reader; without it both are black.
TEST(PdfDocument, TextColour) {
  Image page = make(64, 48, 3, [](auto, auto, auto) { return std::uint8_t{235}; });
  const auto paint = [&](std::uint32_t x0, std::uint32_t x1, std::array<std::uint8_t, 3> c) {
    for (std::uint32_t y = 8; y < 40; ++y)
      for (std::uint32_t x = x0; x < x1; ++x)
        if ((x + y) % 5 != 0)  // letters with gaps between strokes
          std::copy(c.begin(), c.end(), page.rows.begin() + y * page.row_bytes() + x * 3);
  };
  paint(0, 32, {200, 0, 0});
  paint(32, 64, {0, 0, 0});
  page.x_resolution = page.y_resolution = 150;
  TempDir dir;
  write(dir / "page.tif", page);
  const Image text = text_layer(dir, "page.tif");
  ASSERT_EQ(pdf(dir, {"--text", "zero", "-o", "black.pdf", "page.tif"}).status, 0);
  const Exit r = pdf(dir, {"--text", "zero", "--text-colour", "-o", "colour.pdf", "page.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qpdf_check(dir / "colour.pdf"), "");
  for (const Reader &reader : readers()) {
    const Raster plain = draw(reader, dir / "black.pdf", 1, 150, true, dir.path())[0];
    EXPECT_EQ(black_where_text(plain, text), "") << reader.name;
    const Raster coloured = draw(reader, dir / "colour.pdf", 1, 150, true, dir.path())[0];
    ASSERT_TRUE(drawn_size(coloured, page.width, page.height)) << reader.name;
    int red_off = 0, black_off = 0;
    // The red away from the black, which the colour's low resolution may
    // blur into it.
    for (std::uint32_t y = 8; y < 40; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) {
        if (!black(text, x, y)) continue;
        const std::uint8_t *p = coloured.at(x, y);
        if (x < 24)
          red_off += (std::abs(p[0] - 200) > 40 || p[1] > 40 || p[2] > 40) ? 1 : 0;
        else if (x >= 32)
          black_off += (p[0] != 0 || p[1] != 0 || p[2] != 0) ? 1 : 0;
      }
    EXPECT_EQ(red_off, 0) << reader.name;
    EXPECT_EQ(black_off, 0) << reader.name;
  }
}

// A page all text has no picture; a page without text has no mask; a white
// page has neither.
TEST(PdfDocument, AllTextAllPictureAndBlankPages) {
  struct Case {
    const char *name;
    std::uint8_t value;
    std::vector<std::string> images;  // type and encoding of each
    int drawn;                        // the grey every pixel is drawn in, -1: the page's own
  } cases[] = {
      {"all text", 0, {"stencil jbig2"}, 0},
      {"all picture", 90, {"image jpeg"}, -1},
      {"white", 255, {}, 255},
  };
  for (const Case &c : cases) {
    TempDir dir;
    Image page = make(40, 30, 1, [&](auto, auto, auto) { return c.value; });
    page.x_resolution = page.y_resolution = 150;
    write(dir / "page.tif", page);
    ASSERT_EQ(pdf(dir, {"-o", "doc.pdf", "page.tif"}).status, 0) << c.name;
    EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "") << c.name;
    std::vector<std::string> found;
    for (const PdfImage &image : images(dir / "doc.pdf"))
      found.push_back(image.type + " " + image.encoding);
    EXPECT_EQ(found, c.images) << c.name;
    // Every page's contents decode: Ghostscript and mupdf say nothing of them
    // (an empty stream compressed to no bytes was "Page drawing error
    // occurred" and "premature end of data in flate filter").
    const Exit gs = run({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                         "-sDEVICE=nullpage", dir / "doc.pdf"},
                        dir.path());
    EXPECT_EQ(gs.status, 0) << c.name;
    EXPECT_EQ(gs.out + gs.err, "") << c.name;
    const Exit mutool =
        run({"/usr/bin/mutool", "draw", "-o", dir / "drawn.pgm", dir / "doc.pdf"}, dir.path());
    EXPECT_EQ(mutool.status, 0) << c.name;
    EXPECT_EQ(mutool.err.find("premature end"), std::string::npos) << c.name << ": " << mutool.err;
    const int expected = c.drawn < 0 ? c.value : c.drawn;
    for (const Reader &reader : readers()) {
      const Raster drawn = draw(reader, dir / "doc.pdf", 1, 150, false, dir.path())[0];
      ASSERT_TRUE(drawn_size(drawn, page.width, page.height));
      int worst = 0;
      for (std::uint32_t y = 0; y < page.height; ++y)
        for (std::uint32_t x = 0; x < page.width; ++x)
          worst = std::max(worst, std::abs(*drawn.at(x, y) - expected));
      EXPECT_LE(worst, 2) << c.name << ", " << reader.name;
    }
  }
}

// Pages of odd sizes, drawn by each reader: too small to draw (mupdf drew a
// side under one unit as a dot), past the 200 inches a side readers accept,
// or with sides too far apart for any page (refused, saying why).
TEST(PdfDocument, OddSizesAreDrawnWholeInEveryReader) {
  struct Case {
    const char *name;
    std::uint32_t width, height;
    const char *refusal;  // empty: written
  } cases[] = {
      {"one pixel", 1, 1, ""},
      {"a line of 997", 1, 997, ""},
      {"65,535 wide", 65535, 100, ""},
      {"3 x 65,535", 3, 65535,
       "cannot be a document's page: a page of 3 x 65535 pixels at 300 x 300 dpi is 0.01 x 218.4 "
       "inches: its sides are more than 4800 times apart, more than a document's page may be"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Black on the left half (all of a page one pixel wide), white on the right.
    Image page = make(c.width, c.height, 1, [&](std::uint32_t x, auto, auto) {
      return static_cast<std::uint8_t>(x < (c.width + 1) / 2 ? 0 : 255);
    });
    page.x_resolution = page.y_resolution = 300;
    write(dir / "page.tif", page);
    const Exit r = pdf(dir, {"-o", "doc.pdf", "page.tif"});
    if (*c.refusal != '\0') {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(exists(dir / "doc.pdf"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "");
    double width = 0, height = 0;
    page_size(dir / "doc.pdf", 1, width, height);
    EXPECT_LE(std::max(width, height), 14400.0);
    EXPECT_GE(std::min(width, height), 3.0);
    const double ratio = static_cast<double>(c.width) / c.height;
    EXPECT_NEAR(width / height, ratio, ratio * 0.01);
    for (const Reader &reader : readers()) {
      SCOPED_TRACE(reader.name);
      const Raster drawn = draw(reader, dir / "doc.pdf", 1, 72, false, dir.path())[0];
      ASSERT_GE(drawn.width, 3u);
      ASSERT_GE(drawn.height, 3u);
      EXPECT_NEAR(static_cast<double>(drawn.width) / drawn.height, ratio, ratio * 0.1 + 0.34);
      // The black half is black (all of a page one pixel wide), the white half
      // white, at a quarter and three quarters of the way across.
      const std::uint32_t y = drawn.height / 2;
      EXPECT_LE(*drawn.at(drawn.width / 4, y), 20);
      EXPECT_LE(*drawn.at(c.width == 1 ? drawn.width - 1 : drawn.width / 4, y), 20);
      if (c.width > 1) {
        EXPECT_GE(*drawn.at(drawn.width * 3 / 4, y), 235);
      }
    }
  }
}

// The picture coded as JPEG 2000 (the default) and as JPEG, grey and colour,
// of odd sizes, thin, tiled and textured: each reader draws the JPEG 2000 picture
// as close to the page as the JPEG (the rate is chosen for the PSNR the JPEG
// reaches), and the document says PDF 1.5, which JPXDecode needs. Pictures
// of fewer than 4096 pixels stay JPEG (one pixel among them). The readers'
// own smoothing of the sawtooth keeps either below 30 dB; a picture
// decoded wrong is far below 22.
TEST(PdfDocument, JpegTwoThousandPictureInEveryReader) {
  struct Case {
    const char *name;
    std::uint32_t width, height;
    std::uint16_t samples;
    const char *encoding;  // with the default
  } cases[] = {
      {"grey 97 x 59", 97, 59, 1, "jpx"},
      {"rgb 97 x 59", 97, 59, 3, "jpx"},
      {"rgb 161 x 119", 161, 119, 3, "jpx"},
      {"rgb 613 x 41, two tiles", 613, 41, 3, "jpx"},
      {"grey 37 x 530, two tiles", 37, 530, 1, "jpx"},
      {"rgb 4099 x 1", 4099, 1, 3, "jpeg"},  // a single row, no wavelet: JPEG is smaller
      {"grey 1 x 1", 1, 1, 1, "jpeg"},
      {"rgb 1 x 1", 1, 1, 3, "jpeg"},
      {"rgb 67 x 45", 67, 45, 3, "jpeg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A gradient with a texture over it, never a zero byte: all picture.
    Image page = make(c.width, c.height, c.samples, [](std::uint32_t x, std::uint32_t y, auto s) {
      const std::uint32_t texture = ((x * 7919u + y * 104729u + s * 31u) * 2654435761u) >> 29;
      return static_cast<std::uint8_t>(30 + (x * 2 + y + s * 50) % 180 + texture);
    });
    page.x_resolution = page.y_resolution = 72;
    TempDir dir;
    write(dir / "page.tif", page);
    double psnr[2][3] = {};
    const char *encodings[2] = {c.encoding, "jpeg"};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(encodings[k]);
      Names args = {"--text", "zero", "--picture-dpi", "72", "-o", "doc.pdf", "page.tif"};
      if (k == 1) args.insert(args.begin(), {"--picture", "jpeg"});
      const Exit r = pdf(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "");
      const std::vector<PdfImage> list = images(dir / "doc.pdf");
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].encoding, encodings[k]);
      EXPECT_EQ(list[0].colour, c.samples == 1 ? "gray" : "rgb");
      EXPECT_EQ(list[0].width, c.width);
      EXPECT_EQ(list[0].height, c.height);
      const std::vector<std::uint8_t> bytes = file_bytes(dir / "doc.pdf");
      const std::string head(bytes.begin(), bytes.begin() + std::min<std::size_t>(8, bytes.size()));
      ASSERT_EQ(head.substr(0, 5), "%PDF-");
      if (std::string(encodings[k]) == "jpx") {
        EXPECT_GE(head.substr(5, 3), "1.5");
      }
      for (std::size_t i = 0; i < readers().size(); ++i) {
        const Reader &reader = readers()[i];
        SCOPED_TRACE(reader.name);
        const Raster drawn = draw(reader, dir / "doc.pdf", 1, 72, c.samples == 3, dir.path())[0];
        // A page too small for a reader's least page is drawn larger: each
        // pixel drawn is held against the page's pixel under it.
        const bool whole = drawn_size(drawn, c.width, c.height);
        ASSERT_TRUE(whole || (drawn.width >= c.width && drawn.height >= c.height))
            << drawn.width << " x " << drawn.height;
        const std::uint32_t w = whole ? c.width : drawn.width, h = whole ? c.height : drawn.height;
        double sum = 0;
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint16_t s = 0; s < c.samples; ++s) {
              const std::uint32_t px = x * c.width / w, py = y * c.height / h;
              const double d =
                  drawn.at(x, y)[s] - page.rows[py * page.row_bytes() + px * c.samples + s];
              sum += d * d;
            }
        const double mse = sum / (double(w) * h * c.samples);
        psnr[k][i] = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
      }
    }
    for (std::size_t i = 0; i < readers().size(); ++i) {
      EXPECT_GE(psnr[0][i], 22) << readers()[i].name << ": JPEG " << psnr[1][i];
      EXPECT_GE(psnr[0][i], psnr[1][i] - 1.5) << readers()[i].name << ": JPEG " << psnr[1][i];
    }
  }
}

// A page followed by directories that are no pages (six bytes each, without
// entries, or with entries but no width or height): the document is refused
// once, saying why, without a helper for each directory; with
// --skip-bad-pages the other files still make their pages.
TEST(PdfProgram, DirectoriesThatAreNoPagesAreRefusedOnce) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> directory;  // the count of entries, the entries; the link follows
    const char *said;
  } cases[] = {
      {"empty", {0, 0}, "directory 2 of the file's 1,001 is empty, not a page"},
      {"a tag that is no size",
       {1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0},  // Orientation 1
       "directory 2 of the file's 1,001 has no width or height, not a page"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Image page =
        make(16, 8, 1, [](auto x, auto, auto) { return static_cast<std::uint8_t>(x * 9); });
    page.x_resolution = page.y_resolution = 100;
    write(dir / "good.tif", page);
    TiffBytes t{file_bytes(dir / "good.tif")};
    if (t.bytes.size() % 2 != 0) t.bytes.push_back(0);
    t.set32(t.next_ifd_field(), static_cast<std::uint32_t>(t.bytes.size()));
    for (int i = 0; i < 1000; ++i) {
      t.bytes.insert(t.bytes.end(), c.directory.begin(), c.directory.end());
      const std::size_t link = t.bytes.size();
      t.bytes.resize(link + 4);
      t.set32(link, i + 1 < 1000 ? static_cast<std::uint32_t>(link + 4) : 0);
    }
    write_bytes(dir / "many.tif", std::string(t.bytes.begin(), t.bytes.end()));
    const Exit alone = pdf(dir, {"-o", "doc.pdf", "many.tif"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(lines(alone.err).size(), 2u) << alone.err;  // the file's, and the document's
    EXPECT_NE(alone.err.find("splitlayers-pdf: many.tif: page 1: cannot read: damaged: " +
                             std::string(c.said) + "\n"),
              std::string::npos)
        << alone.err;
    EXPECT_FALSE(exists(dir / "doc.pdf"));
    const Exit skipped = pdf(dir, {"--skip-bad-pages", "-o", "doc.pdf", "many.tif", "good.tif"});
    EXPECT_EQ(lines(skipped.err).size(), 1u) << skipped.err;
    ASSERT_TRUE(exists(dir / "doc.pdf"));
    EXPECT_EQ(page_count(dir / "doc.pdf"), 1u);
  }
}

// --black-below N with --black-text: a pixel is text, drawn black, when its
// grey level is below N; columns of greys from 0 to 254, for bounds around
// them, and colours whose grey level is not their lowest byte.
TEST(PdfDocument, BlackBelow) {
  struct Column {
    std::uint8_t r, g, b, grey;
  };
  const Column columns[] = {{0, 0, 0, 0},         {20, 20, 20, 20},     {40, 40, 40, 40},
                            {90, 90, 90, 90},     {127, 127, 127, 127}, {128, 128, 128, 128},
                            {160, 160, 160, 160}, {254, 254, 254, 254}, {0, 255, 255, 201},
                            {255, 255, 0, 237},   {200, 30, 30, 66}};
  const std::size_t n = sizeof columns / sizeof columns[0];
  Image page =
      make(static_cast<std::uint32_t>(n * 8), 16, 3, [&](std::uint32_t x, auto, unsigned c) {
        const Column &k = columns[x / 8];
        return c == 0 ? k.r : c == 1 ? k.g : k.b;
      });
  page.x_resolution = page.y_resolution = 150;
  TempDir dir;
  write(dir / "page.tif", page);
  for (const unsigned bound : {1u, 21u, 41u, 67u, 91u, 128u, 129u, 161u, 238u, 255u}) {
    const std::string name = "below" + std::to_string(bound) + ".pdf";
    const Exit r =
        pdf(dir, {"--black-below", std::to_string(bound), "--black-text", "-o", name, "page.tif"});
    ASSERT_EQ(r.status, 0) << bound << ": " << r.err;
    for (const Reader &reader : readers()) {
      const Raster drawn = draw(reader, dir / name, 1, 150, false, dir.path())[0];
      ASSERT_TRUE(drawn_size(drawn, page.width, page.height));
      for (std::size_t column = 0; column < n; ++column) {
        const bool black_expected = columns[column].grey < bound;
        // Inside the column, away from the neighbours the JPEG blurs in.
        int black_pixels = 0, pixels = 0;
        for (std::uint32_t y = 4; y < 12; ++y)
          for (std::uint32_t x = column * 8 + 3; x < column * 8 + 5; ++x, ++pixels)
            black_pixels += *drawn.at(x, y) == 0 ? 1 : 0;
        EXPECT_EQ(black_pixels, black_expected ? pixels : 0)
            << reader.name << " bound " << bound << " grey " << int{columns[column].grey};
      }
    }
  }
  // A bound on the grey level is no rule of --text zero.
  EXPECT_EQ(pdf(dir, {"--text", "zero", "--black-below", "9", "-o", "z.pdf", "page.tif"}).status,
            2);
}

// The document is saved as the layers are: through a temporary file renamed
// over the target, a link followed to the file it names, and a failure told
// in one line with nothing left behind.
TEST(PdfProgram, SavedSafely) {
  TempDir dir;
  write(dir / "page.tif", lettered(16, 8, 1, 150, 71));
  const Exit missing = pdf(dir, {"-o", "no/doc.pdf", "page.tif"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "splitlayers-pdf: no/doc.pdf: cannot write the document: No such file or directory\n");
  write_bytes(dir / "old.pdf", "old");
  ASSERT_EQ(symlink("old.pdf", (dir / "link.pdf").c_str()), 0);
  const Exit linked = pdf(dir, {"-o", "link.pdf", "page.tif"});
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(qpdf_check(dir / "old.pdf"), "");
  char target[64] = {};
  ASSERT_GT(readlink((dir / "link.pdf").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "old.pdf");
  EXPECT_EQ(dir.entries(), (Names{"link.pdf", "old.pdf", "page.tif"}));
}

TEST(PdfProgram, UsageErrorsWriteNothing) {
  const std::vector<Names> cases = {
      {},
      {"page.tif"},
      {"-o", "doc.pdf"},
      {"-o"},
      {"--quality", "0", "-o", "doc.pdf", "page.tif"},
      {"--quality", "101", "-o", "doc.pdf", "page.tif"},
      {"--black-below", "0", "-o", "doc.pdf", "page.tif"},
      {"--text", "some", "-o", "doc.pdf", "page.tif"},
      {"--black-text", "--text-colour", "-o", "doc.pdf", "page.tif"},
      {"--black-below", "256", "-o", "doc.pdf", "page.tif"},
      {"--picture-dpi", "0", "-o", "doc.pdf", "page.tif"},
      {"--picture-dpi", "x", "-o", "doc.pdf", "page.tif"},
      {"--jobs", "0", "-o", "doc.pdf", "page.tif"},
      {"--colour", "-o", "doc.pdf", "page.tif"},
  };
  for (const Names &args : cases) {
    TempDir dir;
    write(dir / "page.tif", lettered(16, 8, 1, 150, 41));
    const Exit r = pdf(dir, args);
    std::string joined;
    for (const std::string &a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_NE(r.err.find("usage: splitlayers-pdf"), std::string::npos) << joined;
    EXPECT_EQ(dir.entries(), Names{"page.tif"}) << joined;
  }
}

// The options change what they say and nothing else: the text stays exact.
TEST(PdfProgram, PictureOptionsKeepTheTextExact) {
  TempDir dir;
  write(dir / "page.tif", lettered(90, 60, 3, 300, 51));
  const Image text = text_layer(dir, "page.tif");
  std::vector<std::size_t> sizes;
  for (const Names &options : {Names{"--quality", "10"}, Names{"--quality", "95"},
                               Names{"--picture-dpi", "300"}, Names{"--picture-dpi", "20"}}) {
    Names args = options;
    args.insert(args.end(), {"--text", "zero", "-o", "doc.pdf", "page.tif"});
    ASSERT_EQ(pdf(dir, args).status, 0) << options[0] << " " << options[1];
    sizes.push_back(file_bytes(dir / "doc.pdf").size());
    const Raster drawn = draw(readers()[0], dir / "doc.pdf", 1, 300, false, dir.path())[0];
    EXPECT_EQ(black_where_text(drawn, text), "") << options[0] << " " << options[1];
  }
  EXPECT_LT(sizes[0], sizes[1]);  // quality
  EXPECT_GT(sizes[2], sizes[3]);  // resolution
}

// A scan is never replaced by its document: not when the output is one of
// the pages (by device and inode: a link or another name for it too, even
// with --force), nor, unless --force, when it has a TIFF name or is a TIFF
// file, as when the shell puts the first page of "-o scans/*.tif" after -o.
TEST(PdfProgram, NeverWritesOverAScan) {
  struct Case {
    const char *name;
    Names args;  // run in a folder of page.tif, second.tif and doc.pdf
    int status;  // 0: written
    const char *said;
  };
  const std::vector<Case> cases = {
      {"the page itself", {"-o", "page.tif", "page.tif"}, 2, "page.tif: is one of the pages"},
      {"the page through a link",
       {"-o", "link.pdf", "page.tif"},
       2,
       "link.pdf: is one of the pages"},
      {"the page by a hard link",
       {"-o", "hard.pdf", "page.tif"},
       2,
       "hard.pdf: is one of the pages"},
      {"the page, forced",
       {"--force", "-o", "page.tif", "page.tif"},
       2,
       "page.tif: is one of the pages"},
      {"a glob after -o",
       {"-o", "scans/a.tif", "scans/b.tif", "scans/c.TIF"},
       2,
       "scans/a.tif: is a TIFF file: not written over by a PDF (did the shell put a page after "
       "-o?"},
      {"a TIFF under another name", {"-o", "tiff.pdf", "page.tif"}, 2, "tiff.pdf: is a TIFF file"},
      {"a new TIFF name", {"-o", "new.TIFF", "page.tif"}, 2, "new.TIFF: has a TIFF name"},
      {"a TIFF name, forced", {"--force", "-o", "new.tiff", "page.tif"}, 0, ""},
      {"a TIFF file, forced", {"--force", "-o", "tiff.pdf", "page.tif"}, 0, ""},
      {"a PDF", {"-o", "doc.pdf", "page.tif"}, 0, ""},
  };
  for (const Case &c : cases) {
    TempDir dir;
    const Image page = lettered(16, 8, 1, 150, 81);
    write(dir / "page.tif", page);
    write(dir / "tiff.pdf", page);
    ASSERT_EQ(mkdir((dir / "scans").c_str(), 0755), 0);
    for (const char *name : {"a.tif", "b.tif", "c.TIF"}) write(dir / "scans/" + name, page);
    write_bytes(dir / "doc.pdf", "old");
    ASSERT_EQ(symlink("page.tif", (dir / "link.pdf").c_str()), 0);
    ASSERT_EQ(link((dir / "page.tif").c_str(), (dir / "hard.pdf").c_str()), 0);
    const auto scans = [&] {
      return std::vector<std::vector<std::uint8_t>>{file_bytes(dir / "page.tif"),
                                                    file_bytes(dir / "scans/a.tif"),
                                                    file_bytes(dir / "tiff.pdf")};
    };
    const auto before = scans();
    const Exit r = pdf(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err.rfind(std::string("splitlayers-pdf: ") + c.said, 0), 0u) << c.name << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line";
      EXPECT_EQ(scans(), before) << c.name;
      EXPECT_EQ(file_bytes(dir / "doc.pdf"), std::vector<std::uint8_t>({'o', 'l', 'd'})) << c.name;
    } else {
      const std::string &out = c.args[c.args.size() - 2];
      EXPECT_EQ(qpdf_check(dir / out), "") << c.name;
      EXPECT_EQ(file_bytes(dir / "page.tif"), before[0]) << c.name;
    }
  }
}

// The document describes itself as readers show it: its producer and
// version, when it was made, a title (the first file's name unless given),
// author and subject; and the options its pages were made with, in its
// metadata, where the folder tool finds them without a PDF parser.
TEST(PdfProgram, DocumentDescribesItself) {
  // A package build sets it for the whole build; each run here says its own.
  unsetenv("SOURCE_DATE_EPOCH");
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "scans").c_str(), 0755), 0);
  write(dir / "scans/Brief an Anna.tif", lettered(16, 8, 1, 150, 91));
  const std::string version = BRELLUM_PROJECT_VERSION;
  struct Case {
    const char *name;
    Names options;
    Names shown;  // lines pdfinfo -isodates shows
    std::string making;
  };
  const std::vector<Case> cases = {
      {"defaults",
       {},
       {"Title:           Brief an Anna", "Producer:        splitlayers-pdf " + version,
        "CreationDate:    2023-11-14T22:13:20Z"},
       "picture-dpi=auto quality=50 text=auto black-below=page black-text=no mask=jbig2 "
       "picture=jpx"},
      {"given",
       {"--title", "Für Anna & <Co>", "--author=Zoë", "--subject", "Letters", "--quality", "70",
        "--black-below", "96", "--black-text", "--picture-dpi", "100", "--mask", "g4", "--picture",
        "jpeg"},
       {"Title:           Für Anna & <Co>", "Subject:         Letters", "Author:          Zoë"},
       "picture-dpi=100 quality=70 text=auto black-below=96 black-text=yes"},
      {"zero byte",
       {"--text", "zero", "--text-colour"},
       {"Title:           Brief an Anna"},
       "picture-dpi=auto quality=50 black-below=1 text-colour=yes mask=jbig2 picture=jpx"},
  };
  for (const Case &c : cases) {
    Names args = c.options;
    args.insert(args.end(), {"-o", "doc.pdf", "scans/Brief an Anna.tif"});
    const Exit r = pdf(dir, args, same_date);
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    const Exit info = run({"/usr/bin/pdfinfo", "-isodates", "doc.pdf"}, dir.path());
    const std::vector<std::string> shown = lines(info.out);
    for (const std::string &line : c.shown)
      EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << c.name << info.out;
    const Exit meta = run({"/usr/bin/pdfinfo", "-meta", "doc.pdf"}, dir.path());
    EXPECT_NE(meta.out.find("<brellum:Making>" + c.making + "</brellum:Making>"), std::string::npos)
        << c.name << meta.out;
    // As bytes too: the metadata is never compressed.
    const std::vector<std::uint8_t> bytes = file_bytes(dir / "doc.pdf");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("<brellum:Making>" + c.making + "<"),
              std::string::npos)
        << c.name;
  }
  // Without SOURCE_DATE_EPOCH, the date is now's.
  ASSERT_EQ(pdf(dir, {"-o", "now.pdf", "scans/Brief an Anna.tif"}).status, 0);
  const Exit info = run({"/usr/bin/pdfinfo", "-isodates", "now.pdf"}, dir.path());
  const std::time_t now = std::time(nullptr);
  char year[8];
  std::strftime(year, sizeof year, "%Y", std::gmtime(&now));
  EXPECT_NE(info.out.find(std::string("CreationDate:    ") + year), std::string::npos) << info.out;
}

// "-o -" writes the document to standard output, the same bytes as to a
// file, and nothing named "-"; never to a terminal. --version answers.
TEST(PdfProgram, StandardOutputAndVersion) {
  TempDir dir;
  write(dir / "page.tif", lettered(24, 16, 3, 150, 93));
  const Exit piped = pdf(dir, {"-o", "-", "page.tif"}, same_date);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  ASSERT_EQ(pdf(dir, {"-o", "doc.pdf", "page.tif"}, same_date).status, 0);
  const std::vector<std::uint8_t> file = file_bytes(dir / "doc.pdf");
  EXPECT_TRUE(std::string(file.begin(), file.end()) == piped.out);
  EXPECT_EQ(dir.entries(), (Names{"doc.pdf", "page.tif"}));
  const Exit version = pdf(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("splitlayers-pdf ") + BRELLUM_PROJECT_VERSION + "\n");
  const Exit terminal =
      run({"/bin/sh", "-c",
           std::string("script -qec '") + SPLITLAYERS_PDF + " -o - page.tif' /dev/null </dev/null"},
          dir.path());
  EXPECT_NE(terminal.out.find("standard output is a terminal"), std::string::npos) << terminal.out;
  EXPECT_EQ(dir.entries(), (Names{"doc.pdf", "page.tif"}));
}

// An RGBA page is drawn as a reader draws it: laid on white. Opaque black is
// text, exactly; a transparent pixel is paper, whatever colour it holds.
TEST(PdfDocument, RgbaPagesLaidOnWhite) {
  TempDir dir;
  Image page = make(48, 16, 4, [](std::uint32_t x, std::uint32_t, std::uint16_t s) {
    if (x < 16) return static_cast<std::uint8_t>(s == 3 ? 255 : 0);              // opaque black
    if (x < 32) return static_cast<std::uint8_t>(s == 3 ? 0 : s == 0 ? 0 : 40);  // transparent
    return static_cast<std::uint8_t>(s == 3 ? 255 : 90);                         // opaque grey
  });
  page.extra_samples = 1;
  page.x_resolution = page.y_resolution = 150;
  write(dir / "rgba.tif", page);
  const Exit r = pdf(dir, {"-o", "doc.pdf", "rgba.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const Reader &reader : readers()) {
    const Raster drawn = draw(reader, dir / "doc.pdf", 1, 150, false, dir.path())[0];
    ASSERT_TRUE(drawn_size(drawn, 48, 16)) << reader.name;
    for (std::uint32_t y = 2; y < 14; ++y) {
      EXPECT_EQ(*drawn.at(4, y), 0) << reader.name << " text at row " << y;
      EXPECT_GE(*drawn.at(24, y), 235) << reader.name << " paper at row " << y;
      EXPECT_NEAR(*drawn.at(40, y), 90, 20) << reader.name << " picture at row " << y;
    }
  }
}
