// Baseline JPEG through FreeImage, in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brellum::pdf {

// `pixels` holds `height` rows of `width` pixels, top row first, of one
// (grey) or three (red, green, blue) bytes each. `quality` is 1 to 100.
// Empty with `error` set when FreeImage could not.
std::string encode_jpeg(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                        std::uint32_t height, unsigned channels, int quality, std::string &error);

}  // namespace brellum::pdf
