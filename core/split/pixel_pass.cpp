/*
 * Strips text from page rows into a packed one-bit mask, and splits a copy row from its source row
 * so that each pixel stays dark in only one of them. A scalar, SSE2 or AVX2 variant does the work,
 * depending on the build and the CPU. split_row and separate_row each pick a variant once and
 * reuse it.
 */
#include "split/pixel_pass.h"

#include "split/pixel_pass_variants.h"

namespace brellum {

namespace pixel_pass {

namespace {
constexpr std::uint8_t white = 0xFF;

#if defined(BRELLUM_PIXEL_PASS_AVX2)
bool has_avx2() noexcept {
  __builtin_cpu_init();  // may be asked before the constructors of the process ran
  return __builtin_cpu_supports("avx2") != 0;
}
#endif
}  // namespace

// Each pixel is whitened in exactly one row: in the copy where its copy pixel is nonzero (all
// three channels for colour), otherwise in the source. Any bytes_per_pixel other than 1 is treated
// as 3.
void separate_row_scalar(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                         unsigned bytes_per_pixel) noexcept {
  if (bytes_per_pixel == 1) {
    for (std::size_t x = 0; x < width; ++x) {
      if (copy[x] != 0)
        copy[x] = white;
      else
        source[x] = white;
    }
    return;
  }
  for (std::size_t x = 0; x < width; ++x, copy += 3, source += 3) {
    std::uint8_t *const target = (copy[0] != 0 && copy[1] != 0 && copy[2] != 0) ? copy : source;
    target[0] = target[1] = target[2] = white;
  }
}

void split_row_scalar(std::uint8_t *page, std::uint8_t *text, std::size_t width,
                      const RowRule &rule) noexcept {
  unsigned bits = 0;
  for (std::size_t x = 0; x < width; ++x) {
    bool black = false;
    if (rule.bytes_per_pixel == 1) {
      if (is_text(page + x, rule)) {
        black = rule.dark[page[x]];
        page[x] = rule.white;
      }
    } else {
      std::uint8_t *const pixel = page + 3 * x;
      if (is_text(pixel, rule)) {
        black = grey_level(pixel[2], pixel[1], pixel[0]) < dark_below;
        pixel[0] = pixel[1] = pixel[2] = white;
      }
    }
    // Text gets one bit per pixel, first pixel in the highest bit, and 1 for any pixel not found
    // black. Every eighth pixel completes a byte.
    bits = (bits << 1) | (black ? 0u : 1u);
    if (x % 8 == 7) {
      text[x / 8] = static_cast<std::uint8_t>(bits);
      bits = 0;
    }
  }
  // A partial last byte is left-aligned with zero padding. For example, width 10 leaves 2 bits,
  // which are shifted up by 6.
  if (width % 8 != 0) text[width / 8] = static_cast<std::uint8_t>(bits << (8 - width % 8));
}

// Scalar always comes first. AVX2 is listed only when this CPU reports it.
std::vector<Variant> variants() {
  std::vector<Variant> list{{"scalar", separate_row_scalar, split_row_scalar}};
#if defined(BRELLUM_PIXEL_PASS_X86)
  list.push_back({"sse2", separate_row_sse2, split_row_sse2});
#endif
#if defined(BRELLUM_PIXEL_PASS_AVX2)
  if (has_avx2()) list.push_back({"avx2", separate_row_avx2, split_row_avx2});
#endif
  return list;
}

namespace {
Variant chosen() noexcept {
#if defined(BRELLUM_PIXEL_PASS_AVX2)
  if (has_avx2()) return {"avx2", separate_row_avx2, split_row_avx2};
#endif
#if defined(BRELLUM_PIXEL_PASS_X86)
  return {"sse2", separate_row_sse2, split_row_sse2};
#else
  return {"scalar", separate_row_scalar, split_row_scalar};
#endif
}
}  // namespace

}  // namespace pixel_pass

void split_row(std::uint8_t *page, std::uint8_t *text, std::size_t width,
               const RowRule &rule) noexcept {
  // The variant is chosen at the first call, and later calls reuse the same pointer.
  static const pixel_pass::SplitFunction run = pixel_pass::chosen().split;
  run(page, text, width, rule);
}

void separate_row(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                  unsigned bytes_per_pixel) noexcept {
  static const pixel_pass::RowFunction run = pixel_pass::chosen().run;
  run(copy, source, width, bytes_per_pixel);
}

}  // namespace brellum
