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

// The PSNR in decibels of `jpeg` decoded against the `pixels` it was coded
// from (as encode_jpeg takes them), at most `most` (the value for a file
// that decodes to them exactly); -1 when it does not decode to their size.
double jpeg_psnr(const std::string &jpeg, const std::vector<std::uint8_t> &pixels,
                 std::uint32_t width, std::uint32_t height, unsigned channels, double most);

}  // namespace brellum::pdf
