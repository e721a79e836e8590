// A look at a TIFF file's first directory before FreeImage decodes it.
#pragma once

#include <cstdint>
#include <string>

namespace brellum {

struct PageProbe {
  bool readable = false;
  std::string reason;  // why not, when not readable
  unsigned bits_per_sample = 0;
  unsigned samples_per_pixel = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned pages = 0;  // directories in the main chain
};

// Reads the directories only, never pixel data. Decoder messages go wherever
// the caller's DecoderMessages routes them.
PageProbe probe_page(const char *path);

}  // namespace brellum
