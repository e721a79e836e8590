// The pixel decision over bare scan lines, padding included.
#include "pixel_pass.h"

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
