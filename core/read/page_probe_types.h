// What a look at a TIFF file's directory finds, whoever reads it: the probe
// through the decoder or the project's own directory reader.
#pragma once

#include <cstdint>
#include <string>

namespace brellum {

// The most directories a TIFF file of `bytes` holds: after its 8-byte header,
// each takes 6 bytes at the least (a count of no entries and a link). A
// count beyond it is no file's: directories that overlap, or a lie.
constexpr std::uint64_t most_directories(std::uint64_t bytes) {
  return bytes < 14 ? 0 : (bytes - 8) / 6;
}

struct PageProbe {
  bool readable = false;
  std::string reason;  // why not, when not readable
  unsigned bits_per_sample = 0;
  unsigned samples_per_pixel = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned pages = 0;  // directories in the main chain
  unsigned compression = 1;
  int photometric = -1;  // PhotometricInterpretation; -1 when the page gives none
  // Values of the ExtraSamples tag as the file gives them (the decoder counts
  // more where the samples outnumber the colours).
  unsigned extra_samples = 0;
  // The unit the decoder reads and allocates: a tile, or a strip as wide as
  // the page. Tiles may reach past the page's edges.
  bool tiled = false;
  std::uint32_t chunk_width = 0;
  std::uint32_t chunk_rows = 0;
  // The page's resolution in dots per inch; 0 when the file gives none (or
  // gives no unit).
  double x_resolution = 0;
  double y_resolution = 0;
  // The Orientation tag, 1 (top left, the default) to 8; 0 when the file
  // gives another value.
  unsigned orientation = 1;
  // Bytes of the file that the page's strips or tiles cover; bytes that
  // several of them share count once.
  std::uint64_t stored_bytes = 0;
};

}  // namespace brellum
