/*
 * Judges whether a probe's declared pixel count is believable against the bytes the file really
 * stores, and measures how many bytes a set of possibly overlapping ranges covers together.
 */
#include <algorithm>
#include <string>

#include "page_probe.h"

namespace brellum {

std::string implausible_size(const PageProbe &probe) {
  // Widened to 64 bits before multiplying, so two 32-bit sides cannot overflow.
  const std::uint64_t pixels = std::uint64_t{probe.width} * probe.height;
  const std::string size = std::to_string(probe.width) + " x " + std::to_string(probe.height);
  if (pixels > max_page_pixels) return "declares " + size + " pixels, more than any scanned page";
  const std::uint64_t decoded = pixels * probe.samples_per_pixel;
  // Small pages are never judged; above the floor, a page is rejected when even its decoded size
  // divided by the largest expansion exceeds what is stored.
  if (decoded > plausibility_floor && decoded / max_expansion > probe.stored_bytes)
    return "declares " + size + " pixels but holds only " + std::to_string(probe.stored_bytes) +
           " bytes of image data";
  // An empty string means the size is plausible.
  return {};
}

std::uint64_t covered_bytes(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange &a, const ByteRange &b) { return a.begin < b.begin; });
  std::uint64_t total = 0;
  std::uint64_t reached = 0;  // the end of what was counted so far
  for (const ByteRange &range : ranges) {
    // Ranges [0,10), [5,20) and [30,40) add 10, then 10 (from 10), then 10: 30 bytes.
    const std::uint64_t from = std::max(range.begin, reached);
    // A range wholly inside what is already counted adds nothing and leaves reached as it was.
    if (range.end > from) {
      total += range.end - from;
      reached = range.end;
    }
  }
  return total;
}

}  // namespace brellum
