// The text layer's black and white decided as FreeImage's threshold decides
// it: every colour of 24 bits, and every value of 8-bit pages under several
// palettes, against FreeImage_Threshold itself.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "read/bitmap.h"
#include "split/pixel_pass_variants.h"
#include "split/text_layer.h"

using brellum::Bitmap;

namespace {

bool bit(FIBITMAP *layer, unsigned x, unsigned y) {
  return (FreeImage_GetScanLine(layer, static_cast<int>(y))[x / 8] >> (7 - x % 8)) & 1u;
}

}  // namespace

// Each of the 16,777,216 colours once: blue in the lowest byte of the index.
TEST(Threshold, EveryColourAsFreeImageDecides) {
  constexpr unsigned side = 4096;
  Bitmap page(FreeImage_Allocate(side, side, 24));
  ASSERT_TRUE(page);
  for (unsigned y = 0; y < side; ++y) {
    BYTE *row = FreeImage_GetScanLine(page.get(), static_cast<int>(y));
    for (unsigned x = 0; x < side; ++x) {
      const unsigned colour = y * side + x;
      row[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>(colour);
      row[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(colour >> 8);
      row[3 * x + FI_RGBA_RED] = static_cast<BYTE>(colour >> 16);
    }
  }
  // FreeImage's grey level of every colour, cut at 128, by the pass's formula.
  {
    const Bitmap light(FreeImage_Threshold(page.get(), 128));
    ASSERT_TRUE(light);
    unsigned wrong = 0;
    for (unsigned y = 0; y < side; ++y) {
      const BYTE *row = FreeImage_GetScanLine(page.get(), static_cast<int>(y));
      for (unsigned x = 0; x < side; ++x) {
        const BYTE *p = row + 3 * x;
        const bool dark = brellum::grey_level(p[2], p[1], p[0]) < brellum::dark_below;
        if (dark == bit(light.get(), x, y) && wrong++ < 5)
          ADD_FAILURE() << "colour " << y * side + x << ": FreeImage says "
                        << (dark ? "light" : "dark");
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
  // The text layer of the former split: the page copied, picture pixels
  // whitened in the copy, FreeImage's threshold of it.
  Bitmap expected;
  {
    const Bitmap copy(FreeImage_Clone(page.get()));
    Bitmap whitened(FreeImage_Clone(page.get()));
    ASSERT_TRUE(copy && whitened);
    for (unsigned y = 0; y < side; ++y)
      brellum::pixel_pass::separate_row_scalar(
          FreeImage_GetScanLine(copy.get(), static_cast<int>(y)),
          FreeImage_GetScanLine(whitened.get(), static_cast<int>(y)), side, 3);
    expected.reset(FreeImage_Threshold(copy.get(), 128));
    ASSERT_TRUE(expected);
  }
  brellum::RowRule rule;
  rule.bytes_per_pixel = 3;
  std::vector<BYTE> row(3 * side), bits(side / 8);
  for (const auto &variant : brellum::pixel_pass::variants()) {
    unsigned wrong = 0;
    for (unsigned y = 0; y < side; ++y) {
      const BYTE *source = FreeImage_GetScanLine(page.get(), static_cast<int>(y));
      std::copy(source, source + row.size(), row.begin());
      variant.split(row.data(), bits.data(), side, rule);
      const BYTE *want = FreeImage_GetScanLine(expected.get(), static_cast<int>(y));
      if (!std::equal(bits.begin(), bits.end(), want) && wrong++ < 5)
        ADD_FAILURE() << variant.name << ": row " << y << " differs";
    }
    EXPECT_EQ(wrong, 0u) << variant.name;
  }
}

// 8-bit pages: FreeImage's grey level of each value is read back from its
// threshold at every level, and the pass's rule must follow from it.
TEST(Threshold, EightBitPalettes) {
  std::mt19937 random(9);
  using Colour = std::array<int, 3>;
  const std::vector<std::pair<std::string, std::function<Colour(int)>>> palettes = {
      {"linear",
       [](int i) {
         return Colour{i, i, i};
       }},
      {"descending",
       [](int i) {
         return Colour{255 - i, 255 - i, 255 - i};
       }},
      {"colour",
       [](int i) {
         return Colour{i, (i * 7) % 256, 255 - i};
       }},
      {"random",
       [&](int) {
         return Colour{int(random() % 256), int(random() % 256), int(random() % 256)};
       }},
      {"random, unused entries black",
       [&](int i) {
         return i < 200 ? Colour{int(random() % 256), int(random() % 256), int(random() % 256)}
                        : Colour{0, 0, 0};
       }},
      {"all dark",
       [](int i) {
         return Colour{i / 4, i / 3, i / 5};
       }},
  };
  for (const auto &[name, colour] : palettes) {
    Bitmap page(FreeImage_Allocate(256, 1, 8));
    ASSERT_TRUE(page);
    RGBQUAD *palette = FreeImage_GetPalette(page.get());
    BYTE *row = FreeImage_GetScanLine(page.get(), 0);
    for (int i = 0; i < 256; ++i) {
      const Colour c = colour(i);
      palette[i].rgbRed = static_cast<BYTE>(c[0]);
      palette[i].rgbGreen = static_cast<BYTE>(c[1]);
      palette[i].rgbBlue = static_cast<BYTE>(c[2]);
      row[i] = static_cast<BYTE>(i);
    }
    std::array<std::uint8_t, 256> greys{};
    for (unsigned level = 1; level < 256; ++level) {
      const Bitmap cut(FreeImage_Threshold(page.get(), static_cast<BYTE>(level)));
      ASSERT_TRUE(cut);
      for (unsigned i = 0; i < 256; ++i)
        if (bit(cut.get(), i, 0)) greys[i] = static_cast<std::uint8_t>(level);
    }
    EXPECT_EQ(brellum::value_greys(page.get()), greys) << name;

    const std::uint8_t lightest = *std::max_element(greys.begin(), greys.end());
    const auto first_lightest =
        static_cast<std::uint8_t>(std::find(greys.begin(), greys.end(), lightest) - greys.begin());
    const brellum::RowRule rule = brellum::row_rule(page.get());
    EXPECT_EQ(rule.white, greys[255] == lightest ? 255 : first_lightest) << name;
    for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(rule.dark[v], greys[v] < 128) << name << " " << v;

    // Only value 0 is text; every other pixel is white in the text layer.
    for (const auto &variant : brellum::pixel_pass::variants()) {
      std::vector<BYTE> values(row, row + 256), bits(32);
      variant.split(values.data(), bits.data(), 256, rule);
      EXPECT_EQ(bits[0], greys[0] < 128 ? 0x7F : 0xFF) << name << " " << variant.name;
      EXPECT_TRUE(std::all_of(bits.begin() + 1, bits.end(), [](BYTE b) { return b == 0xFF; }))
          << name << " " << variant.name;
      EXPECT_EQ(values[0], rule.white) << name << " " << variant.name;
      EXPECT_TRUE(std::equal(values.begin() + 1, values.end(), row + 1)) << name;
    }
    // With a higher bound every value below it is text, black where its own
    // grey is dark, and takes the whitening value.
    for (const unsigned bound : {2u, 100u, 129u, 255u}) {
      const brellum::RowRule below =
          brellum::row_rule(page.get(), static_cast<std::uint8_t>(bound));
      for (const auto &variant : brellum::pixel_pass::variants()) {
        std::vector<BYTE> values(row, row + 256), bits(32);
        variant.split(values.data(), bits.data(), 256, below);
        for (unsigned v = 0; v < 256; ++v) {
          const bool black = ((bits[v / 8] >> (7 - v % 8)) & 1u) == 0;
          const std::string where = std::string(name) + " below " + std::to_string(bound) + " " +
                                    variant.name + " value " + std::to_string(v);
          EXPECT_EQ(black, v < bound && greys[v] < 128) << where;
          EXPECT_EQ(values[v], v < bound ? below.white : v) << where;
        }
      }
    }
  }
}
