// Every vectorised pixel pass against the plain loop, padding included.
#include "split/pixel_pass_variants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "split/pixel_pass.h"

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using brellum::pixel_pass::Variant;

// The variants to check, with the dispatching entry point as one more.
std::vector<Variant> candidates() {
  std::vector<Variant> list = brellum::pixel_pass::variants();
  list.erase(list.begin());  // the reference itself
  list.push_back({"dispatched", brellum::separate_row, brellum::split_row});
  return list;
}

// A row whose pixels are text with probability `share`; text pixels of 24-bit
// rows have one, two or three zero bytes anywhere. Padding bytes are random,
// zeros included, and must come out unchanged.
std::vector<std::uint8_t> random_row(std::mt19937 &random, std::size_t width, unsigned bpp,
                                     double share, std::size_t padding) {
  std::vector<std::uint8_t> row(width * bpp + padding);
  std::bernoulli_distribution text(share);
  std::uniform_int_distribution<int> non_zero(1, 255), any(0, 255), coin(0, 1);
  for (std::size_t x = 0; x < width; ++x) {
    std::uint8_t *pixel = row.data() + x * bpp;
    for (unsigned b = 0; b < bpp; ++b) pixel[b] = static_cast<std::uint8_t>(non_zero(random));
    if (!text(random)) continue;
    pixel[random() % bpp] = 0;
    for (unsigned b = 0; b < bpp; ++b)
      if (coin(random) != 0 && coin(random) != 0) pixel[b] = 0;
  }
  for (std::size_t i = width * bpp; i < row.size(); ++i)
    row[i] = static_cast<std::uint8_t>(any(random));
  return row;
}

}  // namespace

TEST(PixelPassVariants, MatchThePlainLoopByteForByte) {
  const std::vector<Variant> variants = candidates();
  ASSERT_GE(variants.size(), 1u);
  const std::size_t widths[] = {1,  2,  3,  5,  7,  15, 16,  17,  31,  32,   33,  47,
                                48, 49, 63, 95, 96, 97, 127, 160, 161, 1000, 4961};
  const double shares[] = {0.0, 0.001, 0.01, 0.11, 0.5, 0.9, 1.0};
  std::mt19937 random(20261212);
  for (const unsigned bpp : {1u, 3u})
    for (const std::size_t width : widths)
      for (const double share : shares) {
        const std::size_t padding = random() % 36;
        // Rows start at every alignment: FreeImage pitches are only 4-byte aligned.
        const std::size_t shift = random() % 32;
        std::vector<std::uint8_t> line = random_row(random, width, bpp, share, padding);
        line.insert(line.begin(), shift, 0x5A);
        std::vector<std::uint8_t> expected_copy = line, expected_source = line;
        brellum::pixel_pass::separate_row_scalar(expected_copy.data() + shift,
                                                 expected_source.data() + shift, width, bpp);
        for (const Variant &variant : variants) {
          std::vector<std::uint8_t> copy = line, source = line;
          variant.run(copy.data() + shift, source.data() + shift, width, bpp);
          const std::string where = std::string(variant.name) + " bpp " + std::to_string(bpp) +
                                    " width " + std::to_string(width) + " share " +
                                    std::to_string(share);
          ASSERT_EQ(copy, expected_copy) << where;
          ASSERT_EQ(source, expected_source) << where;
        }
      }
}

// The one pass: the page row and the text bits, with guard bytes after the
// bits that must stay untouched, under rules for grey, palette and colour rows.
TEST(PixelPassVariants, SplitMatchesThePlainLoopByteForByte) {
  const std::vector<Variant> variants = candidates();
  const std::size_t widths[] = {1,  7,  8,  9,  15, 16, 17,  31,  32,  33,   47,  48,
                                63, 64, 65, 95, 96, 97, 127, 128, 161, 1000, 4961};
  const double shares[] = {0.0, 0.001, 0.05, 0.11, 0.5, 1.0};
  std::mt19937 random(20261213);
  std::vector<brellum::RowRule> rules(4);
  rules[1].white = 3;
  rules[1].dark[0] = false;
  rules[2].white = 0;
  rules[3].bytes_per_pixel = 3;
  // Text below a higher bound, with linear, inverted and scattered darkness.
  for (const unsigned bound : {2u, 64u, 128u, 129u, 200u, 255u})
    for (unsigned kind = 0; kind < 4; ++kind) {
      brellum::RowRule rule;
      rule.black_below = static_cast<std::uint8_t>(bound);
      rule.bytes_per_pixel = kind == 3 ? 3 : 1;
      rule.white = kind == 2 ? 17 : 255;
      for (unsigned v = 0; v < 256; ++v)
        rule.dark[v] = kind == 1 ? v >= 128 : kind == 2 ? random() % 2 == 0 : v < 128;
      rules.push_back(rule);
    }
  for (const brellum::RowRule &rule : rules)
    for (const std::size_t width : widths)
      for (const double share : shares) {
        const unsigned bpp = rule.bytes_per_pixel;
        const std::size_t padding = random() % 36;
        const std::size_t shift = random() % 32;
        std::vector<std::uint8_t> line = random_row(random, width, bpp, share, padding);
        line.insert(line.begin(), shift, 0x5A);
        const std::vector<std::uint8_t> garbage(width / 8 + 1 + 8, 0xA5);
        std::vector<std::uint8_t> expected_page = line, expected_text = garbage;
        brellum::pixel_pass::split_row_scalar(expected_page.data() + shift, expected_text.data(),
                                              width, rule);
        ASSERT_EQ(expected_text.back(), 0xA5);
        for (const Variant &variant : variants) {
          std::vector<std::uint8_t> page = line, text = garbage;
          variant.split(page.data() + shift, text.data(), width, rule);
          const std::string where = std::string(variant.name) + " bpp " + std::to_string(bpp) +
                                    " below " + std::to_string(rule.black_below) + " white " +
                                    std::to_string(rule.white) + " width " + std::to_string(width) +
                                    " share " + std::to_string(share);
          ASSERT_EQ(page, expected_page) << where;
          ASSERT_EQ(text, expected_text) << where;
        }
      }
}

#if defined(__unix__)
// The source row starts on a read-only page and has its first text pixel on
// the next, writable page: a variant that stores into the source over blocks
// without text dies. 384 bytes are whole blocks for every vector width.
TEST(PixelPassVariants, BlocksWithoutTextLeaveTheSourceUnwritten) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t clean = 384;
  for (const unsigned bpp : {1u, 3u})
    for (const Variant &variant : brellum::pixel_pass::variants()) {
      const std::size_t width = 2 * clean / bpp;
      void *mapping =
          mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(mapping, MAP_FAILED);
      std::uint8_t *source = static_cast<std::uint8_t *>(mapping) + page - clean;
      std::mt19937 random(bpp);
      std::vector<std::uint8_t> row = random_row(random, width, bpp, 0.0, 0);
      for (std::size_t x = clean / bpp; x < width; x += 7) row[x * bpp] = 0;
      std::copy(row.begin(), row.end(), source);
      std::vector<std::uint8_t> copy = row, expected_copy = row, expected_source = row;
      brellum::pixel_pass::separate_row_scalar(expected_copy.data(), expected_source.data(), width,
                                               bpp);
      ASSERT_EQ(mprotect(mapping, page, PROT_READ), 0);
      variant.run(copy.data(), source, width, bpp);
      EXPECT_EQ(copy, expected_copy) << variant.name;
      EXPECT_TRUE(std::equal(expected_source.begin(), expected_source.end(), source))
          << variant.name;
      munmap(mapping, 2 * page);
    }
}

// The same for the one pass: its page row is the one that must stay unwritten.
TEST(PixelPassVariants, SplitBlocksWithoutTextLeaveThePageUnwritten) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t clean = 384;
  for (const unsigned bpp : {1u, 3u})
    for (const Variant &variant : brellum::pixel_pass::variants()) {
      const std::size_t width = 2 * clean / bpp;
      void *mapping =
          mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(mapping, MAP_FAILED);
      std::uint8_t *row_start = static_cast<std::uint8_t *>(mapping) + page - clean;
      std::mt19937 random(bpp);
      std::vector<std::uint8_t> row = random_row(random, width, bpp, 0.0, 0);
      for (std::size_t x = clean / bpp; x < width; x += 7) row[x * bpp] = 0;
      std::copy(row.begin(), row.end(), row_start);
      brellum::RowRule rule;
      rule.bytes_per_pixel = bpp;
      std::vector<std::uint8_t> expected_page = row, expected_text(width / 8 + 1),
                                text(width / 8 + 1);
      brellum::pixel_pass::split_row_scalar(expected_page.data(), expected_text.data(), width,
                                            rule);
      ASSERT_EQ(mprotect(mapping, page, PROT_READ), 0);
      variant.split(row_start, text.data(), width, rule);
      EXPECT_EQ(text, expected_text) << variant.name;
      EXPECT_TRUE(std::equal(expected_page.begin(), expected_page.end(), row_start))
          << variant.name;
      munmap(mapping, 2 * page);
    }
}
#endif
