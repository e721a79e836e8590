// A page's encoded parts through their bytes and back, and the reduction
// that makes the picture from its picture pixels only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "g4.h"
#include "jpeg.h"
#include "page_parts.h"
#include "picture_filter.h"

using brellum::pdf::EncodedImage;
using brellum::pdf::ImageKind;
using brellum::pdf::MaskedReduction;
using brellum::pdf::PageResult;

namespace {

PageResult split_page() {
  PageResult r;
  r.report.outcome = brellum::PageOutcome::split;
  r.report.depth = 24;
  r.report.text.written = r.report.picture.written = true;
  r.pages_in_file = 3;
  r.parts.width = 2480;
  r.parts.height = 3508;
  r.parts.x_resolution = 300;
  r.parts.y_resolution = 299.5;
  r.parts.mask = {ImageKind::g4_mask, 2480, 3508, std::string("\x26\xa0\x00\x10", 4)};
  r.parts.background = {ImageKind::jpeg_rgb, 827, 1169, std::string(100, '\xff')};
  r.parts.colour_mask = {ImageKind::g4_mask, 2480, 3508, std::string("\x12\x34", 2)};
  r.parts.text_colour = {ImageKind::jpeg_grey, 310, 439, "jpeg"};
  return r;
}

PageResult failed_page() {
  PageResult r;
  r.report.outcome = brellum::PageOutcome::unreadable;
  r.report.reason = "damaged: LZWDecode: Corrupted LZW table at scanline 7";
  r.report.error_number = 0;
  r.pages_in_file = 2;
  return r;
}

bool same(const EncodedImage &a, const EncodedImage &b) {
  return a.kind == b.kind && a.width == b.width && a.height == b.height && a.bytes == b.bytes;
}

}  // namespace

TEST(PageParts, RoundTrip) {
  for (const PageResult &original : {split_page(), failed_page()}) {
    PageResult back;
    std::string error;
    ASSERT_TRUE(brellum::pdf::parse(brellum::pdf::serialise(original), back, error)) << error;
    EXPECT_EQ(back.report.outcome, original.report.outcome);
    EXPECT_EQ(back.report.reason, original.report.reason);
    EXPECT_EQ(back.report.depth, original.report.depth);
    EXPECT_EQ(back.report.text.written, original.report.text.written);
    EXPECT_EQ(back.pages_in_file, original.pages_in_file);
    EXPECT_EQ(back.parts.width, original.parts.width);
    EXPECT_EQ(back.parts.y_resolution, original.parts.y_resolution);
    EXPECT_TRUE(same(back.parts.mask, original.parts.mask));
    EXPECT_TRUE(same(back.parts.background, original.parts.background));
    EXPECT_TRUE(same(back.parts.colour_mask, original.parts.colour_mask));
    EXPECT_TRUE(same(back.parts.text_colour, original.parts.text_colour));
  }
}

// Whatever comes through the pipe is checked before it is believed: every
// cut, every trailing byte, a changed byte anywhere in the fixed fields, a
// page of no size, and anything over the bound is refused.
TEST(PageParts, ParseRefusesWhatIsNoResult) {
  const std::string good = brellum::pdf::serialise(split_page());
  PageResult back;
  std::string error;
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(brellum::pdf::parse(good.substr(0, n), back, error)) << "cut to " << n;
  EXPECT_FALSE(brellum::pdf::parse(good + "x", back, error));
  EXPECT_FALSE(brellum::pdf::parse(good, back, error, good.size() - 1));
  EXPECT_TRUE(brellum::pdf::parse(good, back, error, good.size()));
  // Lengths claiming more than is there, an unknown kind, a bad magic.
  for (const std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{9}, std::size_t{10}}) {
    std::string bad = good;
    bad[at] = static_cast<char>(0x7f);
    EXPECT_FALSE(brellum::pdf::parse(bad, back, error)) << "byte " << at;
  }
  PageResult no_size = split_page();
  no_size.parts.width = 0;
  EXPECT_FALSE(brellum::pdf::parse(brellum::pdf::serialise(no_size), back, error));
  PageResult no_resolution = split_page();
  no_resolution.parts.x_resolution = -1;
  EXPECT_FALSE(brellum::pdf::parse(brellum::pdf::serialise(no_resolution), back, error));
  PageResult mask_of_other_size = split_page();
  mask_of_other_size.parts.mask.width = 10;
  EXPECT_FALSE(brellum::pdf::parse(brellum::pdf::serialise(mask_of_other_size), back, error));
  PageResult colour_without_mask = split_page();
  colour_without_mask.parts.colour_mask = EncodedImage{};
  EXPECT_FALSE(brellum::pdf::parse(brellum::pdf::serialise(colour_without_mask), back, error));
  PageResult empty_image = split_page();
  empty_image.parts.background.bytes.clear();
  EXPECT_FALSE(brellum::pdf::parse(brellum::pdf::serialise(empty_image), back, error));
}

// The most bytes parse() lets an image take holds for what our coders make
// of the worst pixels: Group 4 of noise, checkerboards, stairs that need the
// longest vertical codes, single columns; JPEG of noise at quality 100.
TEST(PageParts, ImagesOfTheWorstPixelsStayWithinTheirBound) {
  struct Size {
    std::uint32_t width, height;
  } sizes[] = {{1, 200}, {2, 50}, {7, 30}, {64, 64}, {1000, 9}};
  const struct {
    const char *name;
    bool (*black)(std::uint32_t x, std::uint32_t y);
  } patterns[] = {
      {"noise",
       [](std::uint32_t x, std::uint32_t y) { return ((x * 2654435761u) ^ (y * 40503u)) % 7 < 3; }},
      {"checkerboard", [](std::uint32_t x, std::uint32_t y) { return (x + y) % 2 == 0; }},
      {"stairs", [](std::uint32_t x, std::uint32_t y) { return (x + 3 * y) % 7 == 0; }},
      {"first black", [](std::uint32_t x, std::uint32_t) { return x == 0; }},
      {"columns", [](std::uint32_t x, std::uint32_t) { return x % 2 == 0; }},
  };
  for (const Size size : sizes) {
    for (const auto &pattern : patterns) {
      SCOPED_TRACE(std::string(pattern.name) + " " + std::to_string(size.width));
      brellum::pdf::G4Encoder mask(size.width, size.height);
      std::vector<std::uint8_t> row((size.width + 7) / 8);
      for (std::uint32_t y = 0; y < size.height; ++y) {
        std::fill(row.begin(), row.end(), 0xFF);
        for (std::uint32_t x = 0; x < size.width; ++x)
          if (pattern.black(x, y))
            row[x / 8] = static_cast<std::uint8_t>(row[x / 8] & ~(0x80u >> (x % 8)));
        ASSERT_TRUE(mask.add_row(row.data()));
      }
      std::string error;
      const std::string coded = mask.finish(error);
      ASSERT_EQ(error, "");
      EXPECT_LE(coded.size(),
                brellum::pdf::most_image_bytes(ImageKind::g4_mask, size.width, size.height));
    }
    for (const unsigned channels : {1u, 3u}) {
      std::vector<std::uint8_t> noise(std::size_t{size.width} * size.height * channels);
      std::uint32_t state = 12345;
      for (std::uint8_t &b : noise)
        b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
      std::string error;
      const std::string jpeg =
          brellum::pdf::encode_jpeg(noise, size.width, size.height, channels, 100, error);
      ASSERT_EQ(error, "");
      EXPECT_LE(jpeg.size(), brellum::pdf::most_image_bytes(
                                 channels == 1 ? ImageKind::jpeg_grey : ImageKind::jpeg_rgb,
                                 size.width, size.height));
    }
  }
}

// A 6 x 4 grey page into 2 x 2: each pixel of the result the mean of the
// added pixels under it; one with none takes the colour around it.
TEST(MaskedReduction, MeansOfAddedPixelsOnly) {
  struct Case {
    const char *name;
    std::vector<int> page;  // -1: not added (text)
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"all added",
       {10, 10, 10, 40,  40,  40,   //
        10, 10, 10, 40,  40,  40,   //
        90, 90, 90, 200, 200, 200,  //
        90, 90, 90, 200, 200, 200},
       {10, 40, 90, 200}},
      // Text pixels leave no trace in their cell's mean.
      {"some left out",
       {-1, 10, -1, 40,  -1, 40,  //
        10, -1, 10, -1,  40, -1,  //
        -1, -1, 90, 200, -1, -1,  //
        -1, -1, -1, -1,  -1, 200},
       {10, 40, 90, 200}},
      // A cell of text alone takes the mean of its neighbourhood.
      {"one cell of text",
       {-1,  -1,  -1,  40,  40,  40,  //
        -1,  -1,  -1,  40,  40,  40,  //
        40,  40,  40,  40,  40,  40,  //
        100, 100, 100, 100, 100, 100},
       {60, 40, 70, 70}},
  };
  for (const Case &c : cases) {
    MaskedReduction reduction(6, 4, 2, 2, 1);
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < 6; ++x) {
        const int v = c.page[y * 6 + x];
        if (v >= 0) reduction.add_grey(x, static_cast<std::uint8_t>(v));
      }
      reduction.end_row();
    }
    EXPECT_TRUE(reduction.anything_added());
    EXPECT_EQ(reduction.finish(), c.expected) << c.name;
  }
}

TEST(MaskedReduction, NothingAddedIsReported) {
  MaskedReduction reduction(5, 5, 2, 2, 3);
  for (int y = 0; y < 5; ++y) reduction.end_row();
  EXPECT_FALSE(reduction.anything_added());
}

TEST(MaskedReduction, ReducedSize) {
  struct Case {
    std::uint32_t pixels;
    double resolution, target;
    std::uint32_t expected;
  } cases[] = {
      {2480, 300, 100, 827},  {3508, 300, 100, 1169},  {100, 300, 600, 100},
      {7, 600, 1, 1},         {100000, 300, 0.01, 25},  // a pixel covers at most 4096 on a side
      {2480, 300, 300, 2480},
  };
  for (const Case &c : cases)
    EXPECT_EQ(brellum::pdf::reduced_size(c.pixels, c.resolution, c.target), c.expected)
        << c.pixels << " at " << c.resolution << " to " << c.target;
}
