/*
 * Implements separate_row by choosing, on first use, the AVX2, SSE2 or plain loop this processor
 * and build allow, and keeping that choice in a function-local static. variants() lists the same
 * choices in the same order for tests and the benchmark, so its last entry is the one separate_row
 * runs.
 */
#include "pixel_pass.h"

#include "pixel_pass_variants.h"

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

void separate_row_scalar(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                         unsigned bytes_per_pixel) noexcept {
  // Grey: one byte per pixel, and zero alone is text.
  if (bytes_per_pixel == 1) {
    for (std::size_t x = 0; x < width; ++x) {
      // Every pixel ends white in exactly one of the two rows: copy keeps only text, source keeps
      // everything else.
      if (copy[x] != 0)
        copy[x] = white;
      else
        source[x] = white;
    }
    return;
  }
  // For three bytes a pixel is text when any channel is zero: (0,200,200) whitens source,
  // (10,200,200) whitens copy.
  for (std::size_t x = 0; x < width; ++x, copy += 3, source += 3) {
    std::uint8_t *const target = (copy[0] != 0 && copy[1] != 0 && copy[2] != 0) ? copy : source;
    target[0] = target[1] = target[2] = white;
  }
}

std::vector<Variant> variants() {
  std::vector<Variant> list{{"scalar", separate_row_scalar}};
#if defined(BRELLUM_PIXEL_PASS_X86)
  list.push_back({"sse2", separate_row_sse2});
#endif
#if defined(BRELLUM_PIXEL_PASS_AVX2)
  // Added only when the processor supports it, the same test chosen() makes, so the list's last
  // entry matches the function in use.
  if (has_avx2()) list.push_back({"avx2", separate_row_avx2});
#endif
  return list;
}

namespace {
RowFunction chosen() noexcept {
#if defined(BRELLUM_PIXEL_PASS_AVX2)
  if (has_avx2()) return separate_row_avx2;
#endif
#if defined(BRELLUM_PIXEL_PASS_X86)
  return separate_row_sse2;
#else
  return separate_row_scalar;
#endif
}
}  // namespace

}  // namespace pixel_pass

void separate_row(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                  unsigned bytes_per_pixel) noexcept {
  // Initialised once, so the processor is queried on the first call only.
  static const pixel_pass::RowFunction run = pixel_pass::chosen();
  run(copy, source, width, bytes_per_pixel);
}

}  // namespace brellum
