// The size guard: pages whose declared size cannot be believed are refused
// before the decoder allocates anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "read/page_probe_types.h"

namespace brellum {

// More pixels than this is no page: an A0 sheet scanned at 1200 dpi has 2.23
// gigapixels. FreeImage allocates the whole bitmap from the header alone.
constexpr std::uint64_t max_page_pixels = 3'000'000'000;
// Below this many decoded bytes a page is loaded whatever it claims.
constexpr std::uint64_t plausibility_floor = std::uint64_t{64} << 20;
// No codec a scanner uses expands its data further: LZW at most about 2,700
// times, Deflate 1,032 times, PackBits 64 times, uncompressed once.
constexpr std::uint64_t max_expansion = 4096;

// Why the page's declared size cannot be believed before decoding, or "".
// Applies to the pages that are decoded (8-bit samples; the PDF writer's also
// 1-bit and 16-bit ones), weighed in bytes. What
// is weighed is what the decoder would allocate and fill: the page, or all of
// its tiles where they reach past its edges.
std::string implausible_size(const PageProbe &probe);

// A stretch [begin, end) of the file.
struct ByteRange {
  std::uint64_t begin;
  std::uint64_t end;
};
// How many bytes the ranges cover together: strips that all point at the same
// few bytes must not pass for a page's worth of data.
std::uint64_t covered_bytes(std::vector<ByteRange> ranges);

}  // namespace brellum
