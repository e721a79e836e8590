// A look at a TIFF file's directory before FreeImage decodes its page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brellum {

class PageSource;

struct PageProbe {
  bool readable = false;
  std::string reason;  // why not, when not readable
  unsigned bits_per_sample = 0;
  unsigned samples_per_pixel = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned pages = 0;  // directories in the main chain
  unsigned compression = 1;
  // The unit the decoder reads and allocates: a tile, or a strip as wide as
  // the page. Tiles may reach past the page's edges.
  bool tiled = false;
  std::uint32_t chunk_width = 0;
  std::uint32_t chunk_rows = 0;
  // The page's resolution in dots per inch; 0 when the file gives none (or
  // gives no unit).
  double x_resolution = 0;
  double y_resolution = 0;
  // Bytes of the file that the page's strips or tiles cover; bytes that
  // several of them share count once.
  std::uint64_t stored_bytes = 0;
};

// More pixels than this is no page: an A0 sheet scanned at 1200 dpi has 2.23
// gigapixels. FreeImage allocates the whole bitmap from the header alone.
constexpr std::uint64_t max_page_pixels = 3'000'000'000;
// Below this many decoded bytes a page is loaded whatever it claims.
constexpr std::uint64_t plausibility_floor = std::uint64_t{64} << 20;
// No codec a scanner uses expands its data further: LZW at most about 2,700
// times, Deflate 1,032 times, PackBits 64 times, uncompressed once.
constexpr std::uint64_t max_expansion = 4096;

// Why the page's declared size cannot be believed before decoding, or "".
// Applies to pages with 8-bit samples, the only ones that are decoded. What
// is weighed is what the decoder would allocate and fill: the page, or all of
// its tiles where they reach past its edges.
std::string implausible_size(const PageProbe &probe);

// Whether the decoder of this build has the compression scheme.
bool decoder_has(unsigned compression);

// A stretch [begin, end) of the file.
struct ByteRange {
  std::uint64_t begin;
  std::uint64_t end;
};
// How many bytes the ranges cover together: strips that all point at the same
// few bytes must not pass for a page's worth of data.
std::uint64_t covered_bytes(std::vector<ByteRange> ranges);

// Reads the directories only, never pixel data: the page's at `index` in the
// main chain (0: the first) and how many there are. Decoder messages go
// wherever the caller's DecoderMessages routes them.
PageProbe probe_page(const PageSource &page, unsigned index = 0);

}  // namespace brellum
