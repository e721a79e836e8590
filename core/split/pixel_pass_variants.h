// The implementations behind split_row and separate_row, for tests and the
// benchmark: the plain loop is the reference every vectorised variant must
// match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "split/pixel_rule.h"

namespace brellum::pixel_pass {

using RowFunction = void (*)(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                             unsigned bytes_per_pixel) noexcept;
using SplitFunction = void (*)(std::uint8_t *page, std::uint8_t *text, std::size_t width,
                               const RowRule &rule) noexcept;

struct Variant {
  const char *name;
  RowFunction run;
  SplitFunction split;
};

void separate_row_scalar(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                         unsigned bytes_per_pixel) noexcept;
void split_row_scalar(std::uint8_t *page, std::uint8_t *text, std::size_t width,
                      const RowRule &rule) noexcept;

#if defined(__x86_64__) || defined(_M_X64) || (defined(__i386__) && defined(__SSE2__))
#define BRELLUM_PIXEL_PASS_X86 1
void separate_row_sse2(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                       unsigned bytes_per_pixel) noexcept;
void split_row_sse2(std::uint8_t *page, std::uint8_t *text, std::size_t width,
                    const RowRule &rule) noexcept;
#if defined(__GNUC__)
#define BRELLUM_PIXEL_PASS_AVX2 1
void separate_row_avx2(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                       unsigned bytes_per_pixel) noexcept;
void split_row_avx2(std::uint8_t *page, std::uint8_t *text, std::size_t width,
                    const RowRule &rule) noexcept;
#endif
#endif

// Every variant this processor can run, the plain loop first and the one
// split_row and separate_row use last.
std::vector<Variant> variants();

}  // namespace brellum::pixel_pass
