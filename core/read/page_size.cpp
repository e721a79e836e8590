#include "read/page_size.h"

#include <algorithm>
#include <limits>
#include <string>

#include "read/damage_text.h"

namespace brellum {

namespace {

// a * b, or the largest value when that does not fit.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return (b != 0 && a > most / b) ? most : a * b;
}

// `length` rounded up to whole chunks of `chunk`.
std::uint64_t whole_chunks(std::uint64_t length, std::uint64_t chunk) {
  return (length / chunk + (length % chunk != 0)) * chunk;
}

}  // namespace

std::string implausible_size(const PageProbe &probe) {
  const std::uint64_t pixels = std::uint64_t{probe.width} * probe.height;
  std::string size = std::to_string(probe.width) + " x " + std::to_string(probe.height) + " pixels";
  if (pixels > max_page_pixels) return "declares " + size + ", more than any scanned page";
  // The decoder allocates and fills whole tiles: a few pixels in one huge
  // tile cost as much as a page of that tile's size.
  std::uint64_t filled = pixels;
  if (probe.tiled && probe.chunk_width != 0 && probe.chunk_rows != 0) {
    const std::uint64_t tiles_cover = times(whole_chunks(probe.width, probe.chunk_width),
                                            whole_chunks(probe.height, probe.chunk_rows));
    if (tiles_cover > pixels) {
      filled = tiles_cover;
      size += " in tiles of " + std::to_string(probe.chunk_width) + " x " +
              std::to_string(probe.chunk_rows);
    }
  }
  if (filled > max_page_pixels) return "declares " + size + ", more than any scanned page";
  // Bytes, whatever the samples' width: a bitonal page decodes to an eighth.
  const std::uint64_t decoded =
      times(filled, std::uint64_t{probe.samples_per_pixel} * probe.bits_per_sample) / 8;
  if (decoded > plausibility_floor && decoded / max_expansion > probe.stored_bytes)
    return "declares " + size + " but holds only " + grouped(probe.stored_bytes) +
           " bytes of image data";
  return {};
}

std::uint64_t covered_bytes(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange &a, const ByteRange &b) { return a.begin < b.begin; });
  std::uint64_t total = 0;
  std::uint64_t reached = 0;  // the end of what was counted so far
  for (const ByteRange &range : ranges) {
    const std::uint64_t from = std::max(range.begin, reached);
    if (range.end > from) {
      total += range.end - from;
      reached = range.end;
    }
  }
  return total;
}

}  // namespace brellum
