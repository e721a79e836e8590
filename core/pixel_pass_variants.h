// The implementations behind separate_row, for tests and the benchmark: the
// plain loop is the reference every vectorised variant must match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brellum::pixel_pass {

using RowFunction = void (*)(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                             unsigned bytes_per_pixel) noexcept;

struct Variant {
  const char *name;
  RowFunction run;
};

void separate_row_scalar(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                         unsigned bytes_per_pixel) noexcept;

#if defined(__x86_64__) || defined(_M_X64) || (defined(__i386__) && defined(__SSE2__))
#define BRELLUM_PIXEL_PASS_X86 1
void separate_row_sse2(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                       unsigned bytes_per_pixel) noexcept;
#if defined(__GNUC__)
#define BRELLUM_PIXEL_PASS_AVX2 1
void separate_row_avx2(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                       unsigned bytes_per_pixel) noexcept;
#endif
#endif

// Every variant this processor can run, the plain loop first and the one
// separate_row uses last.
std::vector<Variant> variants();

}  // namespace brellum::pixel_pass
