// The split of one page, through the core, checked with libtiff.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>

#include "layers.h"
#include "process.h"
#include "split/split_layers.h"
#include "tiff_edit.h"

using namespace fixture;
using brellum::PageOutcome;

namespace {

struct Split {
  brellum::SplitReport report;
  std::string text, picture;
};

// Puts the layers beside the page as "txt_" and "pic_" plus its name, so "page.tif" gives
// "txt_page.tif" and "pic_page.tif". These are also the names the valgrind test expects the
// program itself to write. The paths are stored in the Split before the call, so the pointers
// passed in stay valid for the whole call.
Split split(const TempDir &dir, const std::string &page) {
  Split s{{}, dir / ("txt_" + page), dir / ("pic_" + page)};
  s.report = brellum::split_layers((dir / page).c_str(), s.text.c_str(), s.picture.c_str());
  return s;
}

// A page of text and picture: some pixels have a zero byte, most do not.
Image mixed(std::uint32_t width, std::uint32_t height, std::uint16_t samples, unsigned seed = 1) {
  // Seeded, so each seed fixes the sequence of bytes drawn. Tests pass different seeds to get
  // different pages of the same size.
  std::mt19937 random(seed);
  return make(width, height, samples, [&](std::uint32_t, std::uint32_t, std::uint16_t) {
    // One draw in eight gives 0 outright. The other seven draw any byte, which is 0 one time in
    // 256, so about 12.8% of samples are zero.
    const unsigned r = random() % 8;
    return static_cast<std::uint8_t>(r == 0 ? 0 : random() % 256);
  });
}

// command -v exits with 0 only when the tool, or the full path given, can be run. Its output is
// discarded to keep the test log clean.
bool have(const std::string &tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A failed ASSERT returns from this helper only, so a page that was not split skips the layer
// checks instead of reading files that were never written.
void expect_layers(const Image &page, const Split &s) {
  ASSERT_EQ(s.report.outcome, PageOutcome::split) << s.report.reason;
  EXPECT_TRUE(s.report.text.written) << s.report.text.reason;
  EXPECT_TRUE(s.report.picture.written) << s.report.picture.reason;
  EXPECT_EQ(check_text_layer(page, s.text), "");
  EXPECT_EQ(check_picture_layer(page, s.picture), "");
}

}  // namespace

// ---- Depths: 8 and 24 bits are split, every other depth is left alone. ----

struct DepthCase {
  // Also the test's name suffix, through the lambda at the end of INSTANTIATE_TEST_SUITE_P.
  const char *name;
  std::function<Image()> page;
  PageOutcome outcome;
  // The depth the report must state. It can differ from the page's depth: cmyk32 is reported as
  // 24.
  unsigned depth;
};

class Depths : public ::testing::TestWithParam<DepthCase> {};

TEST_P(Depths, SplitOrLeaveAlone) {
  const DepthCase &c = GetParam();
  TempDir dir;
  const Image page = c.page();
  write(dir / "page.tif", page);
  const Split s = split(dir, "page.tif");
  EXPECT_EQ(s.report.outcome, c.outcome) << s.report.reason;
  EXPECT_EQ(s.report.depth, c.depth);
  // Four-sample pages that split (cmyk32) are not compared sample for sample here.
  // CmykIsSplitAsItsRgbConversion checks them. A page that is not split must leave the folder
  // holding only the page.
  if (c.outcome == PageOutcome::split && page.samples_per_pixel != 4) {
    expect_layers(page, s);
  } else if (c.outcome != PageOutcome::split) {
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"page.tif"});
  }
}

namespace {
// A 9×4 page of any depth whose every byte is 0x5A. Its content does not matter, since each depth
// built this way is expected to be left alone. The buffer size comes from the Image's own
// row_bytes.
Image with_bits(std::uint16_t bits, std::uint16_t samples, std::uint16_t photometric) {
  Image image;
  image.width = 9;
  image.height = 4;
  image.bits_per_sample = bits;
  image.samples_per_pixel = samples;
  image.photometric = photometric;
  image.rows.assign(image.row_bytes() * image.height, 0x5A);
  return image;
}
Image palette_page() {
  Image page = mixed(13, 6, 1);
  page.photometric = PHOTOMETRIC_PALETTE;
  // Entry 0 is (0,0,255), not black. Value 0 must still be taken as text, whatever colour the
  // palette gives it.
  page.colormap = palette([](int i) { return std::array<int, 3>{i, (i * 7) % 256, 255 - i}; });
  return page;
}
Image cmyk_page() {
  // Black ink only: (0,0,0,255) is black, (0,0,0,0) white.
  Image page = make(8, 3, 4, [](std::uint32_t x, std::uint32_t, std::uint16_t s) {
    // Sample 3 is the black ink. Even columns carry full ink and odd columns carry none, so the
    // page is alternating black and white columns.
    return static_cast<std::uint8_t>(s == 3 && x % 2 == 0 ? 255 : 0);
  });
  page.photometric = PHOTOMETRIC_SEPARATED;
  return page;
}
}  // namespace

// Each case name becomes the test's suffix, for example Table/Depths.SplitOrLeaveAlone/rgb24.
INSTANTIATE_TEST_SUITE_P(
    Table, Depths,
    ::testing::Values(DepthCase{"bilevel", [] { return with_bits(1, 1, PHOTOMETRIC_MINISBLACK); },
                                PageOutcome::left_alone, 1},
                      DepthCase{"grey4", [] { return with_bits(4, 1, PHOTOMETRIC_MINISBLACK); },
                                PageOutcome::left_alone, 4},
                      DepthCase{"grey8", [] { return mixed(11, 7, 1); }, PageOutcome::split, 8},
                      DepthCase{"palette8", palette_page, PageOutcome::split, 8},
                      DepthCase{"grey16", [] { return with_bits(16, 1, PHOTOMETRIC_MINISBLACK); },
                                PageOutcome::left_alone, 16},
                      DepthCase{"rgb24", [] { return mixed(11, 7, 3); }, PageOutcome::split, 24},
                      DepthCase{"rgba32",
                                [] {
                                  Image page = mixed(6, 5, 4);
                                  // One extra sample makes the fourth sample alpha, so this is RGB
                                  // with alpha, left alone at 32. cmyk32 has four samples and no
                                  // extra, and it is split.
                                  page.extra_samples = 1;
                                  return page;
                                },
                                PageOutcome::left_alone, 32},
                      DepthCase{"cmyk32", cmyk_page, PageOutcome::split, 24},
                      DepthCase{"rgb48", [] { return with_bits(16, 3, PHOTOMETRIC_RGB); },
                                PageOutcome::left_alone, 48}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Depths, CmykIsSplitAsItsRgbConversion) {
  TempDir dir;
  const Image page = cmyk_page();
  write(dir / "page.tif", page);
  const Split s = split(dir, "page.tif");
  ASSERT_EQ(s.report.outcome, PageOutcome::split);
  const Image text = read(s.text).image;
  const Image picture = read(s.picture).image;
  ASSERT_EQ(picture.samples_per_pixel, 3);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x) {
      // Text pixels are the even, fully inked columns: converted to RGB they have a zero byte, and
      // the text layer shows them black.
      EXPECT_EQ(black(text, x, y), x % 2 == 0) << x << "," << y;
      EXPECT_EQ(picture.pixel(x, y)[0], 255);  // black ink became white; paper stays white
    }
}

// ---- Pixels: widths that leave scan-line padding, and the decision itself. ----

class Widths : public ::testing::TestWithParam<std::tuple<std::uint32_t, std::uint16_t>> {};

TEST_P(Widths, EveryPixelDecidedOnce) {
  const auto [width, samples] = GetParam();
  TempDir dir;
  // The seed width*10+samples gives every combination its own page. For example, width 7 with 3
  // samples uses seed 73.
  const Image page = mixed(width, 5, samples, width * 10 + samples);
  write(dir / "page.tif", page);
  expect_layers(page, split(dir, "page.tif"));
}

// Combine makes 6 widths × 2 sample counts, so 12 cases.
INSTANTIATE_TEST_SUITE_P(Table, Widths,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 5u, 7u, 64u),
                                            ::testing::Values<std::uint16_t>(1, 3)));

TEST(Pixels, ColourTextPixelsAreAnyZeroByte) {
  // (R,G,B), whether it is text, and whether the text layer shows it black.
  const std::vector<std::tuple<std::array<std::uint8_t, 3>, bool, bool>> cases = {
      {{0, 0, 0}, true, true},      {{255, 0, 255}, true, true},  {{0, 255, 255}, true, false},
      {{255, 255, 0}, true, false}, {{0, 178, 0}, true, true},    {{0, 179, 0}, true, false},
      {{1, 1, 1}, false, false},    {{10, 20, 30}, false, false}, {{255, 255, 255}, false, false},
  };
  // A single row with one pixel per case: pixel x takes its three samples from case x.
  const Image page = make(
      static_cast<std::uint32_t>(cases.size()), 1, 3,
      [&](std::uint32_t x, std::uint32_t, std::uint16_t s) { return std::get<0>(cases[x])[s]; });
  TempDir dir;
  write(dir / "page.tif", page);
  const Split s = split(dir, "page.tif");
  expect_layers(page, s);
  const Image text = read(s.text).image;
  const Image picture = read(s.picture).image;
  for (std::uint32_t x = 0; x < cases.size(); ++x) {
    // The text layer's black follows the third field. (0,178,0) is black and (0,179,0) is not,
    // though both hold a zero byte and so are text.
    EXPECT_EQ(black(text, x, 0), std::get<2>(cases[x])) << "pixel " << x;
    const bool white = picture.pixel(x, 0)[0] == 255 && picture.pixel(x, 0)[1] == 255 &&
                       picture.pixel(x, 0)[2] == 255;
    // Only text pixels are checked here, and they must be white in the picture layer. The others
    // were already compared by expect_layers.
    if (std::get<1>(cases[x])) {
      EXPECT_TRUE(white) << "pixel " << x;
    }
  }
}

// Value 0 is text whatever the palette shows; white is white: picture pixels
// are white in the text layer, and text pixels take the palette's lightest
// entry in the picture layer (255 when it is as light as any).
TEST(Pixels, PalettesWhoseEntry255IsNotWhite) {
  TempDir dir;
  struct Case {
    const char *name;
    std::uint16_t photometric;
    std::function<std::array<int, 3>(int)> colour;
    int white;  // the value text pixels take in the picture layer
  } cases[] = {
      // Index 0 light yellow, 255 black: the lightest entry is 1.
      {"light zero", PHOTOMETRIC_PALETTE,
       [](int i) {
         // Entry 0 is (250,250,200) and the other entries fall from 254 at i=1 to 0 at i=255.
         // Entry 1 is therefore the lightest, and 255 is black.
         return i == 0 ? std::array<int, 3>{250, 250, 200}
                       : std::array<int, 3>{255 - i, 255 - i, 255 - i};
       },
       1},
      // A scan whose unused entries are black, its white at 180.
      {"unused black", PHOTOMETRIC_PALETTE,
       [](int i) {
         // At i=180 the ramp reaches 180*255/180 = 255, and every entry above it is black. The
         // lightest entry is 180.
         return i <= 180 ? std::array<int, 3>{i * 255 / 180, i * 255 / 180, i * 255 / 180}
                         : std::array<int, 3>{0, 0, 0};
       },
       180},
      // Entry 255 as light as the lightest: 255 stays.
      {"tie at 255", PHOTOMETRIC_PALETTE,
       [](int i) {
         // Entries 7 and 255 are white and every other entry is at most 127. Entry 255 ties for
         // the lightest, so it is kept.
         return i == 7 || i == 255 ? std::array<int, 3>{255, 255, 255}
                                   : std::array<int, 3>{i / 2, i / 2, i / 2};
       },
       255},
      {"min-is-white", PHOTOMETRIC_MINISWHITE, nullptr, 0},
  };
  for (const Case &c : cases) {
    Image page = mixed(16, 4, 1, 7);
    page.photometric = c.photometric;
    if (c.colour) page.colormap = palette(c.colour);
    // The fixture's white_value must agree with the table before the split is judged. A mismatch
    // then points at the table, not the split.
    ASSERT_EQ(white_value(page), c.white) << c.name;
    // Every case writes over the one page.tif in the same folder, and the layers go to the same
    // two names.
    write(dir / "page.tif", page);
    const Split s = split(dir, "page.tif");
    SCOPED_TRACE(c.name);
    expect_layers(page, s);
    // Read back on their own: no black bit where the page has no 0, and the
    // page's 0s replaced by the expected value.
    const Image text = read(s.text).image, picture = read(s.picture).image;
    for (std::uint32_t y = 0; y < page.height; ++y)
      for (std::uint32_t x = 0; x < page.width; ++x) {
        // Zeros are not checked for black here, since whether they show black depends on the
        // palette. expect_layers covers them.
        if (*page.pixel(x, y) != 0) {
          EXPECT_FALSE(black(text, x, y)) << x << "," << y;
        }
        // For example, in "unused black" a 0 must read 180 in the picture layer, while a 37 reads
        // 37.
        const int want = *page.pixel(x, y) == 0 ? c.white : *page.pixel(x, y);
        EXPECT_EQ(*picture.pixel(x, y), want) << x << "," << y;
      }
  }
}

TEST(Pixels, NoTextAndAllText) {
  for (std::uint16_t samples : {1, 3}) {
    TempDir dir;
    // Every sample is 1+x+y+s, at least 1, so no pixel has a zero byte and none is text.
    const Image none = make(9, 3, samples, [](auto x, auto y, auto s) {
      return static_cast<std::uint8_t>(1 + x + y + s);
    });
    // Sample 0 is always 0, so every pixel is text. With one sample the page is entirely zeros.
    const Image all = make(9, 3, samples, [](auto x, auto, auto s) {
      return static_cast<std::uint8_t>(s == 0 ? 0 : x * 20);
    });
    write(dir / "none.tif", none);
    write(dir / "all.tif", all);
    expect_layers(none, split(dir, "none.tif"));
    expect_layers(all, split(dir, "all.tif"));
  }
}

// ---- Pages that cannot be read: nothing is written. ----

TEST(Unreadable, NothingWritten) {
  TempDir dir;
  const Image good = mixed(20, 10, 3);
  write(dir / "good.tif", good);
  // Its first 6 bytes give header.tif a real TIFF start that ends inside the header.
  const auto good_bytes = file_bytes(dir / "good.tif");
  // Writes raw bytes under a name. An empty vector makes an empty file.
  auto put = [&](const std::string &name, const std::vector<std::uint8_t> &bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  put("empty.tif", {});
  // 300 copies of one byte: a start that no format listed below has.
  put("garbage.tif", std::vector<std::uint8_t>(300, 0x37));
  put("header.tif", std::vector<std::uint8_t>(good_bytes.begin(), good_bytes.begin() + 6));
  // Other formats as their writers make them, named like a page. The reason
  // says what the file is; the caller names the path, so the reason does not.
  {
    // GIF gets the 8-bit conversion and the others get the 24-bit bitmap. Each is saved under a
    // .tif name, so the name cannot tell the split what the file is.
    FIBITMAP *rgb = FreeImage_Allocate(8, 8, 24);
    FIBITMAP *grey = FreeImage_ConvertTo8Bits(rgb);
    FreeImage_Save(FIF_PNG, rgb, (dir / "png.tif").c_str(), 0);
    FreeImage_Save(FIF_JPEG, rgb, (dir / "jpeg.tif").c_str(), 0);
    FreeImage_Save(FIF_GIF, grey, (dir / "gif.tif").c_str(), 0);
    FreeImage_Save(FIF_BMP, rgb, (dir / "bmp.tif").c_str(), 0);
    FreeImage_Save(FIF_WEBP, rgb, (dir / "webp.tif").c_str(), 0);
    FreeImage_Unload(grey);
    FreeImage_Unload(rgb);
  }
  // A PDF's opening lines written as plain text, enough to be recognised from the first bytes.
  std::ofstream(dir / "pdf.tif")
      << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  // A folder named like a page: opening it gives EISDIR, which the report passes on.
  std::filesystem::create_directory(dir / "folder.tif");
  // The errno goes with the reason only where the system gave one.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"missing.tif", "No such file or directory", ENOENT},
      {"empty.tif", "an empty file", 0},
      {"garbage.tif", "not a TIFF file", 0},
      {"header.tif", "damaged: the file ends inside its header", 0},
      {"png.tif", "a PNG image, not a TIFF file", 0},
      {"jpeg.tif", "a JPEG image, not a TIFF file", 0},
      {"gif.tif", "a GIF image, not a TIFF file", 0},
      {"bmp.tif", "a BMP image, not a TIFF file", 0},
      {"webp.tif", "a WebP image, not a TIFF file", 0},
      {"pdf.tif", "a PDF document, not a TIFF file", 0},
      {"folder.tif", "Is a directory", EISDIR},
  };
  // A snapshot of the folder before any split. Afterwards it must be unchanged, so no case wrote a
  // layer, including the missing page.
  const auto before = dir.entries();
  for (const auto &[name, reason, error_number] : cases) {
    const Split s = split(dir, name);
    EXPECT_EQ(s.report.outcome, PageOutcome::unreadable) << name;
    // The whole reason must match exactly, so it carries no path.
    EXPECT_EQ(s.report.reason, reason) << name;
    EXPECT_EQ(s.report.error_number, error_number) << name;
  }
  EXPECT_EQ(dir.entries(), before);
}

TEST(Unreadable, TruncatedPixelDataIsDamagedNotText) {
  // Samples run from 100 to 199 and are never 0, so a page read whole has no text. Pixels lost
  // with the cut strip must not turn into text.
  const Image page = make(64, 64, 3, [](auto x, auto y, auto) {
    return static_cast<std::uint8_t>(100 + (x ^ y) % 100);
  });
  // The same cut is tried uncompressed and with LZW and Deflate.
  for (std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
    TempDir dir;
    Image p = page;
    p.compression = compression;
    write(dir / "page.tif", p, WriteOptions().strips(8));
    // As if the file had been cut short: the last strip runs past its end.
    move_last_strip_to_end(dir / "page.tif", 16);
    const Split s = split(dir, "page.tif");
    EXPECT_EQ(s.report.outcome, PageOutcome::unreadable) << compression;
    // rfind at position 0 returns 0 only when the reason begins with "damaged: ".
    EXPECT_EQ(s.report.reason.rfind("damaged: ", 0), 0u) << s.report.reason;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"page.tif"});
  }
}

// A PhotometricInterpretation no decoder knows, or one that does not fit the
// samples, would be read as grey or RGB (a min-is-white page spoilt so comes
// out inverted): refused as the decoder refuses the Lab spaces, where only
// the one tag differs from a page that splits.
TEST(Unreadable, UnknownOrMismatchedPhotometricInterpretation) {
  const std::string cannot = "the decoder cannot convert the page's samples to colours ";
  struct Case {
    std::uint16_t photometric, samples;
    std::string reason;  // empty: split
  };
  // The first four rows are the pages that split. Every refused row differs from one of them only
  // in the tag or the sample count.
  const Case cases[] = {
      {PHOTOMETRIC_MINISWHITE, 1, ""},
      {PHOTOMETRIC_MINISBLACK, 1, ""},
      {PHOTOMETRIC_RGB, 3, ""},
      {PHOTOMETRIC_SEPARATED, 4, ""},
      {4, 1, cannot + "(PhotometricInterpretation=4)"},
      {7, 1, cannot + "(PhotometricInterpretation=7)"},
      {21, 1, cannot + "(PhotometricInterpretation=21)"},
      {32767, 3, cannot + "(PhotometricInterpretation=32767)"},
      {60678, 1, cannot + "(PhotometricInterpretation=60678)"},
      {65535, 3, cannot + "(PhotometricInterpretation=65535)"},
      {PHOTOMETRIC_SEPARATED, 1, cannot + "(PhotometricInterpretation=5 with 1 sample per pixel)"},
      {PHOTOMETRIC_RGB, 1, cannot + "(PhotometricInterpretation=2 with 1 sample per pixel)"},
      {PHOTOMETRIC_PALETTE, 3, cannot + "(PhotometricInterpretation=3 with 3 samples per pixel)"},
      {PHOTOMETRIC_CIELAB, 1, cannot + "(Samples/pixel=1, colorchannels=1 and Bits/sample=8)"},
      {PHOTOMETRIC_ICCLAB, 3, cannot + "(PhotometricInterpretation=9)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.photometric) + " with " + std::to_string(c.samples));
    TempDir dir;
    Image page = mixed(12, 5, c.samples);
    page.photometric = c.photometric;
    // The palette case gets a colormap. The 3-sample palette row is then refused for its sample
    // count, not for a missing map.
    if (c.photometric == PHOTOMETRIC_PALETTE)
      page.colormap = palette([](int i) { return std::array<int, 3>{i, i, i}; });
    write(dir / "page.tif", page);
    const Split s = split(dir, "page.tif");
    // An empty reason means the page must split. continue skips the refusal checks.
    if (c.reason.empty()) {
      EXPECT_EQ(s.report.outcome, PageOutcome::split) << s.report.reason;
      continue;
    }
    EXPECT_EQ(s.report.outcome, PageOutcome::unreadable);
    EXPECT_EQ(s.report.reason, c.reason);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"page.tif"});
  }
}

// ---- What the layers carry besides pixels. ----

TEST(Layers, OneSampleEvenWhenTheWriterLeftOutSamplesPerPixel) {
  TempDir dir;
  const Image page = mixed(10, 6, 1, 3);
  // Without the SamplesPerPixel tag, TIFF's default of one sample applies.
  write(dir / "page.tif", page, WriteOptions().no_samples_tag());
  // Makes sure the writer produced a file, so a split failure is not blamed on an empty page.
  ASSERT_FALSE(file_bytes(dir / "page.tif").empty());
  expect_layers(page, split(dir, "page.tif"));
}

namespace {
// A grey page without SamplesPerPixel whose file ends inside the directory's
// last field, the link to the next one, which the decoder takes for the end
// of the chain.
Image page_without_its_link(const TempDir &dir, std::size_t link_bytes_kept) {
  const Image page = mixed(10, 6, 1, 7);
  write(dir / "whole.tif", page, WriteOptions().no_samples_tag());
  TiffBytes tiff{file_bytes(dir / "whole.tif")};
  // The next-directory link is the file's last 4 bytes only when the directory comes last.
  // Otherwise cutting the file would remove other data, so this throws.
  if (tiff.next_ifd_field() + 4 != tiff.bytes.size())
    throw std::runtime_error("the directory does not come last");
  // Keeps 0 or 2 of the link's 4 bytes. With 2 kept, the file ends two bytes into the link.
  tiff.bytes.resize(tiff.next_ifd_field() + link_bytes_kept);
  std::ofstream(dir / "page.tif", std::ios::binary)
      .write(reinterpret_cast<const char *>(tiff.bytes.data()),
             static_cast<std::streamsize>(tiff.bytes.size()));
  // Leaves page.tif as the folder's only file.
  std::filesystem::remove(dir / "whole.tif");
  return page;
}
}  // namespace

TEST(Layers, OneSampleEvenWhenTheLinkToTheNextDirectoryIsMissing) {
  for (const std::size_t link_bytes_kept : {0, 2}) {
    SCOPED_TRACE(std::to_string(link_bytes_kept) + " bytes of the link kept");
    TempDir dir;
    const Image page = page_without_its_link(dir, link_bytes_kept);
    expect_layers(page, split(dir, "page.tif"));
  }
}

TEST(Layers, NoReadPastTheStripBufferWhenTheLinkIsMissing) {
  // Unmended, FreeImage reads past the end of every strip buffer of such a
  // page; the pixels may still come out right, so valgrind watches.
#ifdef BRELLUM_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a sanitized program";
#endif
  // Given a full path, have checks that this exact file can be run.
  if (!have("/usr/bin/valgrind")) GTEST_SKIP() << "valgrind is not installed";
  for (const std::size_t link_bytes_kept : {0, 2}) {
    SCOPED_TRACE(std::to_string(link_bytes_kept) + " bytes of the link kept");
    TempDir dir;
    page_without_its_link(dir, link_bytes_kept);
    // Runs the program under valgrind inside the folder. --error-exitcode=99 makes any memory
    // error a non-zero status, and leaks are not checked, so status 0 means no error was seen.
    const Exit r = run({"/usr/bin/valgrind", "-q", "--error-exitcode=99", "--leak-check=no",
                        SPLITLAYERS, "page.tif"},
                       dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The program wrote both layers beside the page with the same prefixes that split uses.
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"page.tif", "pic_page.tif", "txt_page.tif"}));
  }
}

TEST(Layers, MendedDirectoryOfAFileLargerThan4GiB) {
  // The mended directory goes past the end of the file. A classic TIFF
  // cannot point there once the file passes 4 GiB: cut to 32 bits, the
  // pointer would land on the page's own directory, unmended. Such a page is
  // refused; a BigTIFF one is split. Sparse files keep this cheap.
  constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
  const Image page = mixed(10, 6, 1, 8);
  for (const bool big_tiff : {false, true}) {
    SCOPED_TRACE(big_tiff ? "BigTIFF" : "classic TIFF");
    TempDir dir;
    const std::string path = dir / "page.tif";
    // "w8" asks libtiff for a BigTIFF and "w" for a classic TIFF.
    write(path, page, WriteOptions().no_samples_tag().in_mode(big_tiff ? "w8" : "w"));
    // The classic file ends at 2^32 plus the first directory's offset, so an end offset cut to 32
    // bits equals that offset. BigTIFF needs only to pass 4 GiB.
    const std::uint64_t size = four_gib + (big_tiff ? 1 : TiffBytes{file_bytes(path)}.first_ifd());
    struct stat status {};
    // truncate extends the file without writing data. st_blocks counts 512-byte blocks, so more
    // than 32768 (16 MiB) means real space was used, and the test skips.
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0 || stat(path.c_str(), &status) != 0 ||
        status.st_blocks > 32768)
      GTEST_SKIP() << "no sparse files of 4 GiB here";
    const Split s = split(dir, "page.tif");
    if (big_tiff) {
      expect_layers(page, s);
    } else {
      EXPECT_EQ(s.report.outcome, PageOutcome::unreadable);
      // The refusal must name the classic format that cannot point past 4 GiB.
      EXPECT_NE(s.report.reason.find("classic TIFF"), std::string::npos) << s.report.reason;
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"page.tif"});
    }
  }
}

TEST(Layers, ByteOrdersAndBigTiffSplitAlike) {
  // libtiff mode letters: "b" asks for big-endian and "8" for BigTIFF, giving big-endian classic,
  // BigTIFF, and big-endian BigTIFF.
  for (const char *mode : {"wb", "w8", "w8b"}) {
    for (bool samples_tag : {true, false}) {
      TempDir dir;
      // Pages without the SamplesPerPixel tag have one sample, the default the split must assume.
      // Pages with the tag have three.
      const Image page = mixed(10, 6, samples_tag ? 3 : 1, 9);
      WriteOptions options;
      options.in_mode(mode);
      if (!samples_tag) options.no_samples_tag();
      write(dir / "page.tif", page, options);
      SCOPED_TRACE(std::string(mode) + (samples_tag ? "" : " without SamplesPerPixel"));
      expect_layers(page, split(dir, "page.tif"));
    }
  }
}

TEST(Layers, ColourProfileSurvivesAnExifDirectory) {
  // FreeImage copies the profile after reading EXIF has freed it; a large
  // profile makes reading freed memory visible (garbage or a crash).
  std::vector<std::uint8_t> profile(600000);
  // A varying fill, so a profile copied from freed memory differs from the original.
  for (std::size_t i = 0; i < profile.size(); ++i)
    profile[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  for (std::uint16_t samples : {1, 3}) {
    TempDir dir;
    const Image page = mixed(40, 12, samples, 15);
    WriteOptions options;
    options.icc_profile = profile;
    options.exif = true;
    write(dir / "page.tif", page, options);
    // The page must carry the profile before the split, or the final check would prove nothing.
    ASSERT_EQ(read(dir / "page.tif").icc_profile, profile);
    const Split s = split(dir, "page.tif");
    expect_layers(page, s);
    EXPECT_EQ(read(s.picture).icc_profile, profile);
  }
}

TEST(Layers, GreyWithAlphaBecomesOneSample) {
  TempDir dir;
  Image page = mixed(10, 6, 2, 4);
  // Two samples with one extra: grey plus alpha.
  page.extra_samples = 1;
  write(dir / "page.tif", page);
  const Split s = split(dir, "page.tif");
  ASSERT_EQ(s.report.outcome, PageOutcome::split) << s.report.reason;
  const ReadBack picture = read(s.picture);
  EXPECT_EQ(picture.image.samples_per_pixel, 1);
  EXPECT_EQ(picture.image.extra_samples, 0);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const std::uint8_t grey_value = page.pixel(x, y)[0];
      // Alpha is dropped and grey kept, with text pixels, whose grey is 0, turned white. For
      // example, 0 becomes 255 and 40 stays 40.
      EXPECT_EQ(picture.image.pixel(x, y)[0], grey_value == 0 ? 255 : grey_value);
    }
}

TEST(Layers, NoThumbnailCarriesTheTextAlong) {
  TempDir dir;
  const Image page = mixed(40, 20, 3, 5);
  write(dir / "page.tif", page, WriteOptions().with_thumbnail());
  // The page must really hold a SubIFD before the split, or its absence afterwards would mean
  // nothing.
  ASSERT_EQ(read(dir / "page.tif").subifds, 1);
  expect_layers(page, split(dir, "page.tif"));  // checks that no SubIFD is left
}

TEST(Layers, KeepTheResolution) {
  for (float dpi : {300.0f, 600.0f}) {
    for (std::uint16_t samples : {1, 3}) {
      TempDir dir;
      Image page = mixed(30, 10, samples, 6);
      page.x_resolution = dpi;
      page.y_resolution = dpi;
      write(dir / "page.tif", page);
      const Split s = split(dir, "page.tif");
      ASSERT_EQ(s.report.outcome, PageOutcome::split);
      for (const std::string &layer : {s.text, s.picture}) {
        const Image back = read(layer).image;
        // Resolution comes back as a float, so it is compared within half a dot.
        EXPECT_NEAR(back.x_resolution, dpi, 0.5) << layer;
        EXPECT_NEAR(back.y_resolution, dpi, 0.5) << layer;
        EXPECT_EQ(back.resolution_unit, RESUNIT_INCH) << layer;
      }
    }
  }
}

TEST(Layers, MultiPageFileSplitsItsFirstPageAndCountsTheRest) {
  TempDir dir;
  const Image first = mixed(12, 5, 3, 10);
  // Three pages, the last of another size and depth. Only the first is split, and the other two
  // are counted.
  write(dir / "page.tif", {first, mixed(12, 5, 3, 11), mixed(7, 3, 1, 12)});
  const Split s = split(dir, "page.tif");
  // The two pages after the first.
  EXPECT_EQ(s.report.pages_left_out, 2u);
  expect_layers(first, s);  // one page each
}

TEST(Layers, FailedTextSaveStillWritesThePicture) {
  TempDir dir;
  const Image page = mixed(12, 5, 3);
  write(dir / "page.tif", page);
  // The folder does not exist, so saving the text layer fails with ENOENT. The picture layer must
  // be written anyway.
  const std::string text = dir / "no-such-folder/txt.tif";
  const std::string picture = dir / "pic.tif";
  const auto report =
      brellum::split_layers((dir / "page.tif").c_str(), text.c_str(), picture.c_str());
  EXPECT_FALSE(report.text.written);
  EXPECT_EQ(report.text.reason, "No such file or directory");
  EXPECT_EQ(report.text.error_number, ENOENT);
  EXPECT_TRUE(report.picture.written);
  // Where the save succeeded, the report carries no errno.
  EXPECT_EQ(report.picture.error_number, 0);
  EXPECT_EQ(check_picture_layer(page, picture), "");
}

// ---- Pages from other writers split; only real read errors refuse a page. ----

TEST(Writers, OrdinaryPagesAreNotMistakenForDamaged) {
  TempDir dir;
  const Image grey = mixed(70, 50, 1, 20);
  const Image rgb = mixed(70, 50, 3, 21);
  write(dir / "grey.tif", grey);
  write(dir / "rgb.tif", rgb);
  std::vector<std::pair<std::string, const Image *>> made;
  // The skip comes after the two sources are written but before any copy is made.
  if (!have("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
  // 4 compressions × 2 layouts × 2 sources make 16 tiffcp copies, each checked against the image
  // it was copied from.
  for (const char *c : {"none", "lzw", "zip", "packbits"})
    for (const char *layout : {"-s -r 16", "-t -w 16 -l 16"})
      for (const auto &[src, image] : {std::pair{"grey", &grey}, std::pair{"rgb", &rgb}}) {
        // layout[1] is 's' only for "-s -r 16", so names read like "tiffcp-lzw-tiles-rgb.tif".
        const std::string name = std::string("tiffcp-") + c + "-" +
                                 (layout[1] == 's' ? "strips" : "tiles") + "-" + src + ".tif";
        const std::string cmd = std::string("tiffcp -c ") + c + " " + layout + " '" +
                                (dir / (std::string(src) + ".tif")) + "' '" + (dir / name) + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        made.emplace_back(name, image);
      }
  // ImageMagick's copies are added only where convert is installed.
  if (have("/usr/bin/convert")) {
    for (const auto &[src, image] : {std::pair{"grey", &grey}, std::pair{"rgb", &rgb}}) {
      const std::string name = std::string("magick-") + src + ".tif";
      const std::string cmd = "/usr/bin/convert '" + (dir / (std::string(src) + ".tif")) +
                              "' -compress lzw '" + (dir / name) + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      made.emplace_back(name, image);
    }
  }
  // Pillow's copies are added only where python3 can import PIL.
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0) {
    for (const auto &[src, image] : {std::pair{"grey", &grey}, std::pair{"rgb", &rgb}}) {
      const std::string name = std::string("pil-") + src + ".tif";
      const std::string cmd =
          "/usr/bin/python3 -c 'import sys; from PIL import Image; "
          "Image.open(sys.argv[1]).save(sys.argv[2], compression=\"tiff_lzw\")' '" +
          (dir / (std::string(src) + ".tif")) + "' '" + (dir / name) + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      made.emplace_back(name, image);
    }
  }
  for (const auto &[name, image] : made) {
    SCOPED_TRACE(name);
    expect_layers(*image, split(dir, name));
  }
  // FreeImage's own output splits too.
  expect_layers(rgb, split(dir, "rgb.tif"));
  // Needs the split just before it, which wrote pic_rgb.tif. That FreeImage-written layer is read
  // back and split in turn, with its read-back pixels as the expected page.
  expect_layers(read(dir / "pic_rgb.tif").image, split(dir, "pic_rgb.tif"));
}
