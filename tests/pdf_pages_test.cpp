// The pages a scanner makes, as splitlayers-pdf takes them: bitonal pages of
// every compression as their own mask, 16-bit pages reduced to 8 bits, the
// Orientation tag, a colour profile, and the picture's least resolution.
// Drawn by poppler, mupdf and Ghostscript; fixtures written with libtiff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "render.h"
#include "tiff_file.h"

using namespace fixture;

namespace {

using Names = std::vector<std::string>;

Exit pdf(const TempDir &dir, const Names &args) {
  Names argv{SPLITLAYERS_PDF};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir.path(), {"SOURCE_DATE_EPOCH=1700000000"});
}

std::string bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Strokes of ink: short bars, some a pixel wide, none on the page's edge.
bool ink(std::uint32_t x, std::uint32_t y) {
  return x > 1 && y > 1 && ((x / 3 + y / 5) % 4 == 0 || (x % 9 == 4 && y % 7 < 5));
}

// A bitonal page, its ink stored as its photometric says: 1 is black in
// min-is-white (0), 0 in min-is-black (1); in a palette (3), 1 is black
// and 0 blue: dark paper, but the lighter of the two.
Image bitonal(std::uint32_t width, std::uint32_t height, std::uint16_t photometric,
              std::uint16_t compression) {
  Image page;
  page.width = width;
  page.height = height;
  page.bits_per_sample = 1;
  page.photometric = photometric;
  page.compression = compression;
  page.x_resolution = page.y_resolution = 150;
  page.rows.assign(page.row_bytes() * height, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      if (ink(x, y) == (photometric != 1))
        page.rows[y * page.row_bytes() + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  if (photometric == 3) page.colormap = {0, 0, 0, 0, 65535, 0};
  return page;
}

// A colour page: a gradient, with ink letters red on its left half and blue
// on its right, so that a colour drawn in the wrong place shows.
Image coloured(std::uint32_t width, std::uint32_t height, std::uint16_t samples, float dpi) {
  Image page = make(width, height, samples, [&](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
    if (ink(x, y) && y % 16 < 10) {
      if (samples == 1) return std::uint8_t{20};
      const bool left = x < width / 2;
      return static_cast<std::uint8_t>(s == (left ? 0 : 2) ? 200 : 10);
    }
    return static_cast<std::uint8_t>(150 + (x * 60 / width + y * 40 / height + s * 7) % 100);
  });
  page.x_resolution = page.y_resolution = dpi;
  return page;
}

// What a reader shows at (x, y) of a page stored as `page` and turned as its
// Orientation tag says: the stored pixel it comes from.
void stored_at(unsigned orientation, const Image &page, std::uint32_t x, std::uint32_t y,
               std::uint32_t &sx, std::uint32_t &sy) {
  const std::uint32_t w = page.width, h = page.height;
  switch (orientation) {
    case 2:
      sx = w - 1 - x, sy = y;
      break;
    case 3:
      sx = w - 1 - x, sy = h - 1 - y;
      break;
    case 4:
      sx = x, sy = h - 1 - y;
      break;
    case 5:
      sx = y, sy = x;
      break;
    case 6:
      sx = y, sy = h - 1 - x;
      break;
    case 7:
      sx = w - 1 - y, sy = h - 1 - x;
      break;
    case 8:
      sx = w - 1 - y, sy = x;
      break;
    default:
      sx = x, sy = y;
  }
}

// A colour profile of `space` ("GRAY" or "RGB "): a header and no tags,
// enough for the writer to tell its colours.
std::vector<std::uint8_t> profile(const char *space) {
  std::vector<std::uint8_t> p(132, 0);
  p[3] = 132;                      // its size, big-endian
  std::memcpy(&p[16], space, 4);   // the data's colours
  std::memcpy(&p[20], "XYZ ", 4);  // the connection space
  std::memcpy(&p[36], "acsp", 4);  // the signature
  p[8] = 2;                        // version 2
  std::memcpy(&p[12], "mntr", 4);  // a display's
  return p;
}

// The document's objects as qpdf writes them uncompressed.
std::string plain_objects(const TempDir &dir, const std::string &pdf) {
  const Exit r = run({"/usr/bin/qpdf", "--qdf", "--object-streams=disable", pdf, dir / "plain.pdf"},
                     dir.path());
  if (r.status != 0 && r.status != 3) throw std::runtime_error("qpdf failed: " + r.err);
  return bytes_of(dir / "plain.pdf");
}

std::size_t count(const std::string &text, const std::string &word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The picture of page `page`: its widest image that is no mask (the ink's
// colour is an eighth of the page's width).
PdfImage picture_of(const std::vector<PdfImage> &list, unsigned page) {
  PdfImage picture;
  for (const PdfImage &image : list)
    if (image.page == page && image.type == "image" && image.width > picture.width) picture = image;
  return picture;
}

}  // namespace

// Bitonal pages of each compression, min-is-white, min-is-black and of a
// two-colour palette, of a width that is no multiple of 8: each is its own
// mask, painted black exactly where the page is dark, with no picture, in
// every reader, with either mask coding.
TEST(PdfPages, BitonalPagesAreTheirOwnMask) {
  const std::uint16_t compressions[] = {1, 5, 32773, 4};  // none, LZW, PackBits, Group 4
  for (const char *mask : {"jbig2", "g4"}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    Names args{"--mask", mask, "-o", "doc.pdf"};
    for (const std::uint16_t compression : compressions)
      for (const std::uint16_t photometric : {0, 1, 3}) {
        const std::string name =
            "p" + std::to_string(compression) + "_" + std::to_string(photometric) + ".tif";
        write(dir / name, bitonal(77, 53, photometric, compression));
        args.push_back(name);
      }
    const Exit r = pdf(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "");
    const unsigned pages = 3 * std::size(compressions);
    ASSERT_EQ(page_count(dir / "doc.pdf"), pages);
    const std::vector<PdfImage> list = images(dir / "doc.pdf");
    ASSERT_EQ(list.size(), pages);  // the mask alone on each page
    for (const PdfImage &image : list) {
      EXPECT_EQ(image.type, "stencil");
      EXPECT_EQ(image.encoding, std::string(mask) == "g4" ? "ccitt" : "jbig2");
      EXPECT_EQ(image.width, 77u);
      EXPECT_EQ(image.height, 53u);
    }
    for (const Reader &reader : readers()) {
      const std::vector<Raster> drawn =
          draw(reader, dir / "doc.pdf", pages, 150, false, dir.path());
      for (unsigned p = 0; p < pages; ++p) {
        ASSERT_GE(drawn[p].width, 77u);
        ASSERT_GE(drawn[p].height, 53u);
        int wrong = 0;
        for (std::uint32_t y = 0; y < 53; ++y)
          for (std::uint32_t x = 0; x < 77; ++x)
            wrong += (*drawn[p].at(x, y) == (ink(x, y) ? 0 : 255)) ? 0 : 1;
        EXPECT_EQ(wrong, 0) << reader.name << ", page " << p + 1;
      }
    }
  }
}

// A 16-bit page makes the document its 8-bit twin makes: its samples
// rounded to the nearest 8-bit value (a sample just under v * 257 is v, not
// v - 1), min-is-white grey counted from black.
TEST(PdfPages, SixteenBitPagesAreReducedToEightBits) {
  struct Case {
    const char *name;
    std::uint16_t samples, photometric;
  } cases[] = {{"grey", 1, 1}, {"grey, min-is-white", 1, 0}, {"rgb", 3, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Image twin = coloured(61, 47, c.samples, 150);
    Image deep = twin;
    deep.bits_per_sample = 16;
    deep.photometric = c.photometric;
    deep.compression = 5;
    deep.rows.assign(deep.row_bytes() * deep.height, 0);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < twin.rows.size(); ++i) {
      const int v = c.photometric == 0 ? 255 - twin.rows[i] : twin.rows[i];
      const int wide = std::clamp(v * 257 + static_cast<int>(random() % 201) - 100, 0, 65535);
      deep.rows[2 * i] = static_cast<std::uint8_t>(wide & 0xFF);  // as this machine orders it
      deep.rows[2 * i + 1] = static_cast<std::uint8_t>(wide >> 8);
    }
    write(dir / "twin.tif", twin);
    write(dir / "deep.tif", deep);
    for (const char *text : {"auto", "zero"}) {
      const Exit a = pdf(dir, {"--text", text, "--title", "t", "-o", "twin.pdf", "twin.tif"});
      const Exit b = pdf(dir, {"--text", text, "--title", "t", "-o", "deep.pdf", "deep.tif"});
      ASSERT_EQ(a.status, 0) << a.err;
      ASSERT_EQ(b.status, 0) << b.err;
      EXPECT_EQ(b.err, "");
      const std::string made = bytes_of(dir / "deep.pdf");
      EXPECT_GT(made.size(), 500u);
      EXPECT_TRUE(made == bytes_of(dir / "twin.pdf")) << text;
    }
  }
}

// Each Orientation: the page drawn as the tag says it is seen, its size
// turned for 5 to 8, its ink in its own colours where it lies (the colour's
// pattern mirrored with the page's content).
TEST(PdfPages, OrientationIsHonoured) {
  TempDir dir;
  Names args{"-o", "doc.pdf"};
  std::vector<Image> pages;
  for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
    Image page = coloured(96, 64, 3, 100);
    page.orientation = orientation;
    const std::string name = "o" + std::to_string(orientation) + ".tif";
    write(dir / name, page);
    args.push_back(name);
    pages.push_back(page);
  }
  const Exit r = pdf(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "");
  for (const Reader &reader : readers()) {
    const std::vector<Raster> drawn = draw(reader, dir / "doc.pdf", 8, 100, true, dir.path());
    for (unsigned o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::string(reader.name) + ", orientation " + std::to_string(o));
      const Image &page = pages[o - 1];
      const Raster &seen = drawn[o - 1];
      const bool turned = o >= 5;
      const std::uint32_t w = turned ? page.height : page.width;
      const std::uint32_t h = turned ? page.width : page.height;
      ASSERT_TRUE((seen.width == w || seen.width == w + 1) &&
                  (seen.height == h || seen.height == h + 1))
          << seen.width << " x " << seen.height;
      double paper = 0, letters = 0;
      std::size_t paper_n = 0, letters_n = 0;
      for (std::uint32_t y = 1; y + 1 < h; ++y)
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
          std::uint32_t sx = 0, sy = 0;
          stored_at(o, page, x, y, sx, sy);
          const std::uint8_t *want = page.pixel(sx, sy);
          const std::uint8_t *got = seen.at(x, y);
          double d = 0;
          for (int s = 0; s < 3; ++s) d += std::abs(int{want[s]} - int{got[s]});
          const bool is_ink = ink(sx, sy) && sy % 16 < 10;
          (is_ink ? letters : paper) += d / 3;
          ++(is_ink ? letters_n : paper_n);
        }
      ASSERT_GT(letters_n, 200u);
      EXPECT_LT(paper / paper_n, 12);
      EXPECT_LT(letters / letters_n, 40);
    }
  }
}

// A colour profile is kept for the picture when it describes its colours:
// an RGB page's RGB profile, a grey page's grey one, each stored once
// however many pages carry it; a grey page's RGB profile is left out.
TEST(PdfPages, ColourProfileKeptWhenItFitsThePicture) {
  TempDir dir;
  WriteOptions rgb_profile, grey_profile;
  rgb_profile.icc_profile = profile("RGB ");
  grey_profile.icc_profile = profile("GRAY");
  write(dir / "rgb.tif", coloured(64, 48, 3, 150), rgb_profile);
  write(dir / "grey.tif", coloured(64, 48, 1, 150), grey_profile);
  write(dir / "mismatch.tif", coloured(64, 48, 1, 150), rgb_profile);
  struct Case {
    Names files;
    std::size_t icc, n1, n3;  // profile streams, of one colour, of three
  } cases[] = {
      {{"rgb.tif", "rgb.tif"}, 1, 0, 1},
      {{"grey.tif"}, 1, 1, 0},
      {{"mismatch.tif"}, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.files[0]);
    Names args{"-o", "doc.pdf"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const Exit r = pdf(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qpdf_check(dir / "doc.pdf"), "");
    const std::string objects = plain_objects(dir, dir / "doc.pdf");
    EXPECT_EQ(count(objects, "/Alternate /DeviceGray"), c.n1);
    EXPECT_EQ(count(objects, "/Alternate /DeviceRGB"), c.n3);
    EXPECT_EQ(count(objects, "/Alternate /Device"), c.icc);
    const std::vector<PdfImage> list = images(dir / "doc.pdf");
    for (unsigned page = 1; page <= c.files.size(); ++page)
      EXPECT_EQ(picture_of(list, page).colour, c.icc == 1 ? "icc" : "gray") << page;
    const Exit drawn = run({"/usr/bin/pdftoppm", "-r", "30", "doc.pdf", "page"}, dir.path());
    EXPECT_EQ(drawn.status, 0) << drawn.err;
  }
}

// The picture's default resolution: a third of the page's, but no less than
// 100 dpi, and the page's own at 100 dpi and below.
TEST(PdfPages, PictureResolutionHasAFloor) {
  struct Case {
    float dpi;
    std::uint32_t picture_width;  // of a page 300 pixels wide
  } cases[] = {{75, 300}, {100, 300}, {150, 200}, {200, 150}, {300, 100}, {600, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dpi);
    TempDir dir;
    write(dir / "page.tif", coloured(300, 120, 3, c.dpi));
    const Exit r = pdf(dir, {"-o", "doc.pdf", "page.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(picture_of(images(dir / "doc.pdf"), 1).width, c.picture_width);
  }
}
