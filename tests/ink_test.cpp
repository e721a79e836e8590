// The ink found on made pages whose ink, paper and pictures are known pixel
// by pixel: uneven paper, a colour page with a photograph and red text, dark
// paper with a darker edge, and the fixed bound on the grey level.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "find_ink.h"

namespace {

using brellum::ink::find_ink;
using brellum::ink::InkMask;
using brellum::ink::InkOptions;

enum Kind : std::uint8_t { paper, ink, photo, edge };

// A page of 8-bit grey or RGB samples and what each pixel is.
struct Made {
  std::uint32_t width, height;
  unsigned channels;
  std::vector<std::uint8_t> pixels;
  std::vector<Kind> kind;

  Made(std::uint32_t w, std::uint32_t h, unsigned c)
      : width(w),
        height(h),
        channels(c),
        pixels(std::size_t{w} * h * c),
        kind(std::size_t{w} * h) {}
  void set(std::uint32_t x, std::uint32_t y, Kind k, int r, int g, int b) {
    kind[std::size_t{y} * width + x] = k;
    std::uint8_t *p = pixels.data() + (std::size_t{y} * width + x) * channels;
    const auto c = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    if (channels == 1) {
      p[0] = c(r);
    } else {
      p[0] = c(r), p[1] = c(g), p[2] = c(b);
    }
  }
  brellum::ink::PageView view() const {
    return brellum::ink::view_of(pixels.data(), width, height, std::size_t{width} * channels,
                                 channels);
  }
};

// A small, repeatable noise of +-amplitude.
int noise(std::uint32_t x, std::uint32_t y, int amplitude) {
  std::uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<int>((h >> 16) % (2 * amplitude + 1)) - amplitude;
}

// Whether (x, y) is on a stroke of the lines of letter-like shapes (stems
// 3 pixels wide, bars, 10-point text at 300 dpi) inside the box.
bool on_stroke(std::uint32_t x, std::uint32_t y, std::uint32_t x0, std::uint32_t y0,
               std::uint32_t x1, std::uint32_t y1) {
  if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
  const std::uint32_t lx = (x - x0) % 24, ly = (y - y0) % 60;
  if (ly >= 30) return false;
  return lx < 3 || (lx >= 14 && lx < 17) || (lx < 17 && ly >= 13 && ly < 16);
}

struct Counts {
  double of_kind = 0, in_mask = 0;
  double share() const { return of_kind > 0 ? in_mask / of_kind : 0; }
};

Counts count(const Made &page, const InkMask &mask, Kind kind) {
  Counts c;
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x)
      if (page.kind[std::size_t{y} * page.width + x] == kind) {
        ++c.of_kind;
        c.in_mask += mask.at(x, y) ? 1 : 0;
      }
  return c;
}

TEST(FindInk, GreyScanWithUnevenPaper) {
  // Paper from 245 on the left to 140 on the right, ink 55 % of it: one
  // threshold for the page takes the right side's paper for ink.
  Made page(1500, 1200, 1);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const int light = 245 - static_cast<int>(105 * x / page.width) + noise(x, y, 6);
      if (on_stroke(x, y, 60, 60, 1440, 1140))
        page.set(x, y, ink, light * 55 / 100, 0, 0);
      else
        page.set(x, y, paper, light, 0, 0);
    }
  const InkMask mask = find_ink(page.view());
  EXPECT_GE(count(page, mask, ink).share(), 0.95);
  EXPECT_LE(count(page, mask, paper).share(), 0.01);
  // The global threshold alone marks the darker paper.
  InkOptions fixed;
  fixed.black_below = mask.threshold;
  EXPECT_GT(count(page, find_ink(page.view(), fixed), paper).share(), 0.05);
}

TEST(FindInk, ColourPageWithPhotographAndRedText) {
  Made page(1800, 1500, 3);
  const std::uint32_t px0 = 900, py0 = 600, px1 = 1700, py1 = 1400;  // the photograph
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const int n = noise(x, y, 5);
      if (x >= px0 && x < px1 && y >= py0 && y < py1) {
        // Dark and light areas a few centimetres across, with grain.
        const int v =
            static_cast<int>(125 + 100 * std::sin(x / 70.0) * std::cos(y / 90.0)) + noise(x, y, 25);
        page.set(x, y, photo, v, v - 10, v - 30);
      } else if (on_stroke(x, y, 60, 60, 840, 1440)) {
        page.set(x, y, ink, 15 + n, 15 + n, 15 + n);  // black
      } else if (on_stroke(x, y, 900, 60, 1740, 540)) {
        page.set(x, y, ink, 200 + n, 30 + n, 25 + n);  // red
      } else {
        page.set(x, y, paper, 240 + n, 235 + n, 220 + n);
      }
    }
  const brellum::ink::PageView view = page.view();
  const InkMask mask = find_ink(view);
  EXPECT_GE(count(page, mask, ink).share(), 0.95);
  EXPECT_LE(count(page, mask, paper).share(), 0.01);
  EXPECT_LE(count(page, mask, photo).share(), 0.01);

  // The red text in red, the black text exactly black.
  const brellum::ink::InkColour colour = brellum::ink::ink_colour(view, mask, 8);
  ASSERT_EQ(colour.colour.channels, 3u);
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return colour.colour.pixels.data() + (std::size_t{y / 8} * colour.colour.width + x / 8) * 3;
  };
  EXPECT_TRUE(colour.black_at(61, 61));
  EXPECT_EQ(at(61, 61)[0] + at(61, 61)[1] + at(61, 61)[2], 0);
  EXPECT_FALSE(colour.black_at(901, 61));
  EXPECT_GT(at(901, 61)[0], 180);
  EXPECT_LT(at(901, 61)[1], 60);
  // A block between lines of red takes the red around it, not white: the
  // coded colour layer blurs a block into the ink beside it.
  EXPECT_FALSE(colour.black_at(901, 97));
  EXPECT_GT(at(901, 97)[0], 150);
  EXPECT_LT(at(901, 97)[1], 90);

  // The picture: no halo of ink around the letters, nor of white: under a
  // letter it is the paper's colour; the photograph as it was.
  const brellum::ink::Reduced picture =
      brellum::ink::picture_without_ink(view, mask, page.width / 3, page.height / 3);
  ASSERT_EQ(picture.width, page.width / 3);
  const auto picture_at = [&](std::uint32_t x, std::uint32_t y) {
    return picture.pixels.data() + (std::size_t{y / 3} * picture.width + x / 3) * 3;
  };
  for (std::uint32_t y = 60; y < 1400; y += 7)
    for (std::uint32_t x = 60; x < 840; x += 5)
      for (unsigned c = 0; c < 3; ++c)
        ASSERT_NEAR(picture_at(x, y)[c], (std::array<int, 3>{240, 235, 220}[c]), 12)
            << x << "," << y << " channel " << c;
  double error = 0;
  for (std::uint32_t y = py0; y < py1; y += 3)
    for (std::uint32_t x = px0; x < px1; x += 3) {
      double mean = 0;
      for (std::uint32_t dy = 0; dy < 3; ++dy)
        for (std::uint32_t dx = 0; dx < 3; ++dx)
          mean += page.pixels[(std::size_t{y + dy} * page.width + x + dx) * 3];
      error = std::max(error, std::abs(mean / 9 - picture_at(x, y)[0]));
    }
  EXPECT_LE(error, 1.0);
}

TEST(FindInk, DarkPaperWithADarkerEdge) {
  // Brown paper of grey 90, ink of 20, and the scanner's black beyond the
  // page's edge: the edge is no stroke.
  Made page(1400, 1100, 3);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const int n = noise(x, y, 4);
      if (x < 150)
        page.set(x, y, edge, 8 + n, 8 + n, 8 + n);
      else if (on_stroke(x, y, 240, 60, 1340, 1040))
        page.set(x, y, ink, 25 + n, 18 + n, 12 + n);
      else
        page.set(x, y, paper, 115 + n, 88 + n, 55 + n);
    }
  const InkMask mask = find_ink(page.view());
  EXPECT_GE(count(page, mask, ink).share(), 0.95);
  EXPECT_LE(count(page, mask, paper).share(), 0.01);
  EXPECT_EQ(count(page, mask, edge).in_mask, 0);
}

TEST(FindInk, SpecksAndBlankPages) {
  Made page(600, 600, 1);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x)
      page.set(x, y, paper, 235 + noise(x, y, 8), 0, 0);
  EXPECT_EQ(find_ink(page.view()).ink_pixels, 0u) << "noise on blank paper is no ink";
  for (std::uint32_t y = 20; y < 580; y += 37)
    for (std::uint32_t x = 20; x < 580; x += 41) page.set(x, y, edge, 10, 0, 0);  // lone dots
  for (std::uint32_t y = 300; y < 340; ++y)
    for (std::uint32_t x = 300; x < 304; ++x) page.set(x, y, ink, 10, 0, 0);  // one stroke
  const InkMask mask = find_ink(page.view());
  EXPECT_EQ(count(page, mask, edge).in_mask, 0);
  EXPECT_EQ(count(page, mask, ink).share(), 1.0);
}

TEST(FindInk, BlackBelowTestsTheGreyLevel) {
  // One pixel per case, on a white page; the bound alone decides.
  struct Case {
    std::uint8_t r, g, b;
    unsigned below;
    bool ink;
  };
  const Case cases[] = {
      {0, 255, 255, 128, false},  // cyan has a zero byte but is light
      {255, 255, 0, 128, false},  // so has yellow
      {200, 30, 30, 128, true},   // red is darker than the middle
      {127, 127, 127, 128, true}, {128, 128, 128, 128, false}, {0, 0, 0, 1, true},
      {1, 1, 1, 1, false},        {254, 254, 254, 255, true},  {255, 255, 255, 255, false},
  };
  for (const Case &c : cases) {
    Made page(8, 1, 3);
    for (std::uint32_t x = 0; x < 8; ++x) page.set(x, 0, paper, 255, 255, 255);
    page.set(3, 0, ink, c.r, c.g, c.b);
    InkOptions options;
    options.black_below = c.below;
    const InkMask mask = find_ink(page.view(), options);
    EXPECT_EQ(mask.at(3, 0), c.ink)
        << int{c.r} << "," << int{c.g} << "," << int{c.b} << " below " << c.below;
    EXPECT_EQ(mask.ink_pixels, c.ink ? 1u : 0u);
  }
}

}  // namespace
