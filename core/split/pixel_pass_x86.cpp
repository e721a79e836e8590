// The pixel pass with SSE2 (every x86-64 processor) and AVX2 (chosen at run
// time). Zero bytes are found a vector at a time; in 24-bit rows a block of
// whole pixels (48 or 96 bytes) is handled at once, so a pixel never straddles
// two blocks and its three byte masks can be merged with byte shifts. A block
// of 16 or 32 pixels fills whole bytes of the text layer.
#include "split/pixel_pass_variants.h"

#if defined(BRELLUM_PIXEL_PASS_X86)

#include <immintrin.h>

#include <cstring>

namespace brellum::pixel_pass {

namespace {

// For each byte of a block, whether its pixel's other bytes lie 1 or 2 bytes
// after it (next1, next2) or before it (previous1, previous2).
template <std::size_t N>
struct NeighbourMasks {
  alignas(32) std::uint8_t next1[N];
  alignas(32) std::uint8_t next2[N];
  alignas(32) std::uint8_t previous1[N];
  alignas(32) std::uint8_t previous2[N];
};

template <std::size_t N>
constexpr NeighbourMasks<N> neighbour_masks() {
  NeighbourMasks<N> m{};
  for (std::size_t j = 0; j < N; ++j) {
    const std::size_t r = j % 3;
    m.next1[j] = r != 2 ? 0xFF : 0;
    m.next2[j] = r == 0 ? 0xFF : 0;
    m.previous1[j] = r != 0 ? 0xFF : 0;
    m.previous2[j] = r == 2 ? 0xFF : 0;
  }
  return m;
}

constexpr NeighbourMasks<48> masks48 = neighbour_masks<48>();
constexpr NeighbourMasks<96> masks96 = neighbour_masks<96>();

// Byte masks give the first pixel in the lowest bit; the text layer wants it
// in the highest.
struct BitReversal {
  std::uint8_t of[256];
};
constexpr BitReversal bit_reversal() {
  BitReversal r{};
  for (unsigned i = 0; i < 256; ++i)
    for (unsigned b = 0; b < 8; ++b)
      if ((i >> b) & 1u) r.of[i] = static_cast<std::uint8_t>(r.of[i] | (0x80u >> b));
  return r;
}
constexpr BitReversal reversed = bit_reversal();

// Every third bit of a byte mask, from bit 0: the first byte of each pixel.
constexpr std::uint64_t first_bytes = 0x9249249249249249u;

// Clears in `white` (pixel i in bit i) the text pixels of a block that are
// dark. `text_bytes` has a bit for each byte of the block, from `first`;
// only the first byte of each pixel is looked at.
inline void mark_dark(std::uint64_t text_bytes, unsigned first, const std::uint8_t *block,
                      std::uint32_t &white) {
  for (std::uint64_t m = text_bytes & (first_bytes << ((3 - first % 3) % 3)); m != 0; m &= m - 1) {
    const unsigned byte = first + static_cast<unsigned>(__builtin_ctzll(m));
    const std::uint8_t *pixel = block + byte;
    if (grey_level(pixel[2], pixel[1], pixel[0]) < dark_below) white &= ~(1u << (byte / 3));
  }
}

inline void put_bits(std::uint8_t *text, std::uint32_t white, unsigned bytes) {
  for (unsigned k = 0; k < bytes; ++k) text[k] = reversed.of[(white >> (8 * k)) & 0xFFu];
}

// The bits of a block of grey pixels (pixel i in bit i, 1 = white) whose text
// pixels are marked in `text`; `values` are the pixels before whitening.
inline std::uint32_t grey_bits(std::uint32_t text, const std::uint8_t *values,
                               const RowRule &rule) {
  if (rule.black_below == 1) return rule.dark[0] ? ~text : ~0u;
  std::uint32_t white = ~0u;
  for (std::uint32_t m = text; m != 0; m &= m - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(m));
    if (rule.dark[values[i]]) white &= ~(1u << i);
  }
  return white;
}

// ---- SSE2 ----

inline __m128i load16(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store16(std::uint8_t *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
inline __m128i mask16(const std::uint8_t *p) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
}
// 0xFF in each byte below the rule's bound, `limit` holding the bound less one.
inline __m128i below16(__m128i v, __m128i limit) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
}
inline __m128i limit16(const RowRule &rule) {
  return _mm_set1_epi8(static_cast<char>(rule.black_below - 1));
}

// 0xFF in every byte of each pixel that has a zero byte; `z` marks the zero
// bytes of this vector, `left` and `right` those of its neighbours in the block.
inline __m128i text_pixels16(__m128i z, __m128i left, __m128i right, std::size_t offset) {
  const __m128i next1 = _mm_or_si128(_mm_srli_si128(z, 1), _mm_slli_si128(right, 15));
  const __m128i next2 = _mm_or_si128(_mm_srli_si128(z, 2), _mm_slli_si128(right, 14));
  const __m128i previous1 = _mm_or_si128(_mm_slli_si128(z, 1), _mm_srli_si128(left, 15));
  const __m128i previous2 = _mm_or_si128(_mm_slli_si128(z, 2), _mm_srli_si128(left, 14));
  __m128i m = z;
  m = _mm_or_si128(m, _mm_and_si128(next1, mask16(masks48.next1 + offset)));
  m = _mm_or_si128(m, _mm_and_si128(next2, mask16(masks48.next2 + offset)));
  m = _mm_or_si128(m, _mm_and_si128(previous1, mask16(masks48.previous1 + offset)));
  m = _mm_or_si128(m, _mm_and_si128(previous2, mask16(masks48.previous2 + offset)));
  return m;
}

// Picture pixels turn white in the copy, text pixels in the source; a vector
// without text leaves the source alone.
inline void apply16(std::uint8_t *copy, std::uint8_t *source, __m128i c, __m128i text) {
  store16(copy, _mm_or_si128(c, _mm_xor_si128(text, _mm_set1_epi8(-1))));
  if (_mm_movemask_epi8(text) != 0) store16(source, _mm_or_si128(load16(source), text));
}

std::size_t grey_sse2(std::uint8_t *copy, std::uint8_t *source, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i c = load16(copy + x);
    apply16(copy + x, source + x, c, _mm_cmpeq_epi8(c, zero));
  }
  return x;
}

std::size_t colour_sse2(std::uint8_t *copy, std::uint8_t *source, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(-1);
  std::size_t x = 0;
  for (; x + 48 <= n; x += 48) {
    const __m128i c0 = load16(copy + x), c1 = load16(copy + x + 16), c2 = load16(copy + x + 32);
    const __m128i z0 = _mm_cmpeq_epi8(c0, zero), z1 = _mm_cmpeq_epi8(c1, zero),
                  z2 = _mm_cmpeq_epi8(c2, zero);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(z0, z1), z2)) == 0) {
      store16(copy + x, ones);
      store16(copy + x + 16, ones);
      store16(copy + x + 32, ones);
      continue;
    }
    apply16(copy + x, source + x, c0, text_pixels16(z0, zero, z1, 0));
    apply16(copy + x + 16, source + x + 16, c1, text_pixels16(z1, z0, z2, 16));
    apply16(copy + x + 32, source + x + 32, c2, text_pixels16(z2, z1, zero, 32));
  }
  return x;
}

std::size_t split_grey_sse2(std::uint8_t *page, std::uint8_t *text, std::size_t n,
                            const RowRule &rule) {
  const __m128i limit = limit16(rule);
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i p = load16(page + x);
    const __m128i z = below16(p, limit);
    const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(z));
    put_bits(text + x / 8, grey_bits(found, page + x, rule), 2);  // before the whitening
    if (found != 0) {
      // A byte blend: the whitening value may be darker than the pixel.
      const __m128i white = _mm_set1_epi8(static_cast<char>(rule.white));
      store16(page + x, _mm_or_si128(_mm_andnot_si128(z, p), _mm_and_si128(z, white)));
    }
  }
  return x;
}

std::size_t split_colour_sse2(std::uint8_t *page, std::uint8_t *text, std::size_t n,
                              const RowRule &rule) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i limit = limit16(rule);
  std::size_t x = 0;
  for (; x + 48 <= n; x += 48) {
    std::uint8_t *const block = page + x;
    std::uint8_t *const bits = text + x / 24;
    const __m128i c0 = load16(block), c1 = load16(block + 16), c2 = load16(block + 32);
    const __m128i z0 = below16(c0, limit), z1 = below16(c1, limit), z2 = below16(c2, limit);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(z0, z1), z2)) == 0) {
      bits[0] = bits[1] = 0xFF;
      continue;
    }
    const __m128i t0 = text_pixels16(z0, zero, z1, 0), t1 = text_pixels16(z1, z0, z2, 16),
                  t2 = text_pixels16(z2, z1, zero, 32);
    const std::uint64_t text_bytes = static_cast<std::uint64_t>(_mm_movemask_epi8(t0)) |
                                     static_cast<std::uint64_t>(_mm_movemask_epi8(t1)) << 16 |
                                     static_cast<std::uint64_t>(_mm_movemask_epi8(t2)) << 32;
    std::uint32_t white = 0xFFFF;
    mark_dark(text_bytes, 0, block, white);  // before the pixels are whitened
    put_bits(bits, white, 2);
    store16(block, _mm_or_si128(c0, t0));
    store16(block + 16, _mm_or_si128(c1, t1));
    store16(block + 32, _mm_or_si128(c2, t2));
  }
  return x;
}

// ---- AVX2 ----

#define BRELLUM_AVX2 __attribute__((target("avx2")))

BRELLUM_AVX2 inline __m256i load32(const std::uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
BRELLUM_AVX2 inline void store32(std::uint8_t *p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}
BRELLUM_AVX2 inline __m256i mask32(const std::uint8_t *p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}
BRELLUM_AVX2 inline __m256i below32(__m256i v, __m256i limit) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(v, limit), v);
}
BRELLUM_AVX2 inline __m256i limit32(const RowRule &rule) {
  return _mm256_set1_epi8(static_cast<char>(rule.black_below - 1));
}

// As text_pixels16; byte shifts across the two 128-bit lanes need alignr over
// the lanes paired by permute2x128.
BRELLUM_AVX2 inline __m256i text_pixels32(__m256i z, __m256i left, __m256i right,
                                          std::size_t offset) {
  const __m256i ahead = _mm256_permute2x128_si256(z, right, 0x21);
  const __m256i behind = _mm256_permute2x128_si256(left, z, 0x21);
  const __m256i next1 = _mm256_alignr_epi8(ahead, z, 1);
  const __m256i next2 = _mm256_alignr_epi8(ahead, z, 2);
  const __m256i previous1 = _mm256_alignr_epi8(z, behind, 15);
  const __m256i previous2 = _mm256_alignr_epi8(z, behind, 14);
  __m256i m = z;
  m = _mm256_or_si256(m, _mm256_and_si256(next1, mask32(masks96.next1 + offset)));
  m = _mm256_or_si256(m, _mm256_and_si256(next2, mask32(masks96.next2 + offset)));
  m = _mm256_or_si256(m, _mm256_and_si256(previous1, mask32(masks96.previous1 + offset)));
  m = _mm256_or_si256(m, _mm256_and_si256(previous2, mask32(masks96.previous2 + offset)));
  return m;
}

BRELLUM_AVX2 inline void apply32(std::uint8_t *copy, std::uint8_t *source, __m256i c,
                                 __m256i text) {
  store32(copy, _mm256_or_si256(c, _mm256_xor_si256(text, _mm256_set1_epi8(-1))));
  if (_mm256_movemask_epi8(text) != 0) store32(source, _mm256_or_si256(load32(source), text));
}

BRELLUM_AVX2 std::size_t grey_avx2(std::uint8_t *copy, std::uint8_t *source, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m256i c = load32(copy + x);
    apply32(copy + x, source + x, c, _mm256_cmpeq_epi8(c, zero));
  }
  return x;
}

BRELLUM_AVX2 std::size_t colour_avx2(std::uint8_t *copy, std::uint8_t *source, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi8(-1);
  std::size_t x = 0;
  for (; x + 96 <= n; x += 96) {
    const __m256i c0 = load32(copy + x), c1 = load32(copy + x + 32), c2 = load32(copy + x + 64);
    const __m256i z0 = _mm256_cmpeq_epi8(c0, zero), z1 = _mm256_cmpeq_epi8(c1, zero),
                  z2 = _mm256_cmpeq_epi8(c2, zero);
    if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(z0, z1), z2), ones)) {
      store32(copy + x, ones);
      store32(copy + x + 32, ones);
      store32(copy + x + 64, ones);
      continue;
    }
    apply32(copy + x, source + x, c0, text_pixels32(z0, zero, z1, 0));
    apply32(copy + x + 32, source + x + 32, c1, text_pixels32(z1, z0, z2, 32));
    apply32(copy + x + 64, source + x + 64, c2, text_pixels32(z2, z1, zero, 64));
  }
  return x;
}

BRELLUM_AVX2 std::size_t split_grey_avx2(std::uint8_t *page, std::uint8_t *text, std::size_t n,
                                         const RowRule &rule) {
  const __m256i limit = limit32(rule);
  const __m256i white = _mm256_set1_epi8(static_cast<char>(rule.white));
  // Reverses each group of 8 bytes, so that the movemask has the first pixel
  // of each byte of bits in its highest bit.
  const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                           6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  // With the zero-byte rule every text pixel has the value 0: one darkness.
  const bool one_value = rule.black_below == 1;
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m256i p = load32(page + x);
    const __m256i z = below32(p, limit);
    const bool found = !_mm256_testz_si256(z, z);
    if (one_value) {
      std::uint32_t bits = ~0u;
      if (rule.dark[0])
        bits = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(z, reverse)));
      std::memcpy(text + x / 8, &bits, 4);  // little-endian: the first byte first
    } else {
      const auto text_pixels = static_cast<std::uint32_t>(_mm256_movemask_epi8(z));
      put_bits(text + x / 8, grey_bits(text_pixels, page + x, rule), 4);
    }
    if (found) store32(page + x, _mm256_blendv_epi8(p, white, z));
  }
  return x;
}

BRELLUM_AVX2 std::size_t split_colour_avx2(std::uint8_t *page, std::uint8_t *text, std::size_t n,
                                           const RowRule &rule) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i limit = limit32(rule);
  std::size_t x = 0;
  for (; x + 96 <= n; x += 96) {
    std::uint8_t *const block = page + x;
    std::uint8_t *const bits = text + x / 24;
    const __m256i c0 = load32(block), c1 = load32(block + 32), c2 = load32(block + 64);
    const __m256i z0 = below32(c0, limit), z1 = below32(c1, limit), z2 = below32(c2, limit);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(z0, z1), z2);
    if (_mm256_testz_si256(any, any)) {
      std::memset(bits, 0xFF, 4);
      continue;
    }
    const __m256i t0 = text_pixels32(z0, zero, z1, 0), t1 = text_pixels32(z1, z0, z2, 32),
                  t2 = text_pixels32(z2, z1, zero, 64);
    const std::uint64_t low =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(t0)) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(t1))) << 32;
    const std::uint64_t high = static_cast<std::uint32_t>(_mm256_movemask_epi8(t2));
    std::uint32_t white = ~0u;
    mark_dark(low, 0, block, white);  // before the pixels are whitened
    mark_dark(high, 64, block, white);
    put_bits(bits, white, 4);
    store32(block, _mm256_or_si256(c0, t0));
    store32(block + 32, _mm256_or_si256(c1, t1));
    store32(block + 64, _mm256_or_si256(c2, t2));
  }
  return x;
}

}  // namespace

// The vector loops stop at whole blocks; the plain loop finishes the row.
void separate_row_sse2(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                       unsigned bytes_per_pixel) noexcept {
  const std::size_t done =
      bytes_per_pixel == 1 ? grey_sse2(copy, source, width) : colour_sse2(copy, source, width * 3);
  separate_row_scalar(copy + done, source + done, width - done / bytes_per_pixel, bytes_per_pixel);
}

BRELLUM_AVX2 void separate_row_avx2(std::uint8_t *copy, std::uint8_t *source, std::size_t width,
                                    unsigned bytes_per_pixel) noexcept {
  const std::size_t done =
      bytes_per_pixel == 1 ? grey_avx2(copy, source, width) : colour_avx2(copy, source, width * 3);
  separate_row_scalar(copy + done, source + done, width - done / bytes_per_pixel, bytes_per_pixel);
}

void split_row_sse2(std::uint8_t *page, std::uint8_t *text, std::size_t width,
                    const RowRule &rule) noexcept {
  const std::size_t done = rule.bytes_per_pixel == 1
                               ? split_grey_sse2(page, text, width, rule)
                               : split_colour_sse2(page, text, width * 3, rule);
  const std::size_t pixels = done / rule.bytes_per_pixel;  // a multiple of 8
  split_row_scalar(page + done, text + pixels / 8, width - pixels, rule);
}

BRELLUM_AVX2 void split_row_avx2(std::uint8_t *page, std::uint8_t *text, std::size_t width,
                                 const RowRule &rule) noexcept {
  const std::size_t done = rule.bytes_per_pixel == 1
                               ? split_grey_avx2(page, text, width, rule)
                               : split_colour_avx2(page, text, width * 3, rule);
  const std::size_t pixels = done / rule.bytes_per_pixel;
  split_row_scalar(page + done, text + pixels / 8, width - pixels, rule);
}

}  // namespace brellum::pixel_pass

#endif
