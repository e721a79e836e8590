#include <string>

#include "page_probe.h"

namespace brellum {

std::string implausible_size(const PageProbe &probe) {
  const std::uint64_t pixels = std::uint64_t{probe.width} * probe.height;
  const std::string size = std::to_string(probe.width) + " x " + std::to_string(probe.height);
  if (pixels > max_page_pixels) return "declares " + size + " pixels, more than any scanned page";
  const std::uint64_t decoded = pixels * probe.samples_per_pixel;
  if (decoded > plausibility_floor && decoded / max_expansion > probe.stored_bytes)
    return "declares " + size + " pixels but holds only " + std::to_string(probe.stored_bytes) +
           " bytes of image data";
  return {};
}

}  // namespace brellum
