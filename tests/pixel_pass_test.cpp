// The pixel decision over bare scan lines, padding included.
#include "split/pixel_pass.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Row {
  std::vector<std::uint8_t> copy, source;
};

Row pass(std::vector<std::uint8_t> line, std::size_t width, unsigned bpp) {
  Row row{line, line};
  brellum::separate_row(row.copy.data(), row.source.data(), width, bpp);
  return row;
}

}  // namespace

TEST(PixelPass, GreyRow) {
  // Last three bytes are padding and must survive, zeros included.
  const Row row = pass({0, 1, 128, 255, 0, 7, 0, 0xAB}, 5, 1);
  EXPECT_EQ(row.copy, (std::vector<std::uint8_t>{0, 255, 255, 255, 0, 7, 0, 0xAB}));
  EXPECT_EQ(row.source, (std::vector<std::uint8_t>{255, 1, 128, 255, 255, 7, 0, 0xAB}));
}

TEST(PixelPass, ColourRow) {
  const Row row =
      pass({0, 0, 0, /**/ 255, 0, 255, /**/ 1, 1, 1, /**/ 10, 20, 30, /**/ 0, 9, 9}, 4, 3);
  EXPECT_EQ(row.copy, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 255, 255, 255, 255, 255, 255, 255,
                                                 0, 9, 9}));
  EXPECT_EQ(row.source, (std::vector<std::uint8_t>{255, 255, 255, 255, 255, 255, 1, 1, 1, 10, 20,
                                                   30, 0, 9, 9}));
}

TEST(PixelPass, EmptyRowTouchesNothing) {
  const Row row = pass({0, 0, 0, 0}, 0, 3);
  EXPECT_EQ(row.copy, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(row.source, row.copy);
}

// ---- The one pass: page row in, page row whitened, text bits out. ----

namespace {

struct Split {
  std::vector<std::uint8_t> page, text;
};

Split split(std::vector<std::uint8_t> line, std::size_t width, brellum::RowRule rule) {
  Split s{std::move(line), std::vector<std::uint8_t>(3, 0xA5)};
  brellum::split_row(s.page.data(), s.text.data(), width, rule);
  return s;
}

}  // namespace

TEST(OnePass, Rows) {
  brellum::RowRule grey;
  brellum::RowRule palette;  // index 0 light, index 3 the lightest entry
  palette.white = 3;
  palette.dark[0] = false;
  brellum::RowRule colour;
  colour.bytes_per_pixel = 3;
  struct Case {
    const char *name;
    std::vector<std::uint8_t> line;
    std::size_t width;
    brellum::RowRule rule;
    std::vector<std::uint8_t> page, text;
  } cases[] = {
      // Nine pixels spill into a second byte of bits; the padding stays.
      {"grey",
       {0, 1, 128, 255, 0, 7, 9, 9, 0, 0, 0xAB},
       9,
       grey,
       {255, 1, 128, 255, 255, 7, 9, 9, 255, 0, 0xAB},
       {0x77, 0x00, 0xA5}},
      {"palette", {0, 1, 128, 255, 0, 0}, 5, palette, {3, 1, 128, 255, 3, 0}, {0xF8, 0xA5, 0xA5}},
      // Blue, green, red: black, one zero byte (dark), yellow with a zero
      // blue (light: grey 237), dark grey without zero (picture: white bit),
      // pure blue (dark), pure green (grey 183: light).
      {"colour",
       {0, 0, 0, 255, 0, 255, 0, 255, 255, 1, 1, 1, 255, 0, 0, 0, 255, 0, 0, 7},
       6,
       colour,
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 1, 1, 1, 255, 255, 255, 255, 255, 255, 0, 7},
       {0x34, 0xA5, 0xA5}},
      {"empty", {0, 0, 0}, 0, colour, {0, 0, 0}, {0xA5, 0xA5, 0xA5}},
  };
  for (const Case &c : cases) {
    const Split s = split(c.line, c.width, c.rule);
    EXPECT_EQ(s.page, c.page) << c.name;
    EXPECT_EQ(s.text, c.text) << c.name;
  }
}
