// JPEG 2000 through OpenJPEG, in memory: a JP2 file, for /JPXDecode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brellum::pdf {

// `pixels` holds `height` rows of `width` pixels, top row first, of one
// (grey) or three (red, green, blue) bytes each. The rate is chosen for
// the picture to come out at about `psnr` decibels, or none for a small
// one, which is coded losslessly. Empty with `error` set
// when OpenJPEG could not.
std::string encode_jpx(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                       std::uint32_t height, unsigned channels, double psnr, std::string &error);

// Pictures of fewer pixels are coded losslessly.
constexpr std::uint64_t jpx_smallest_lossy = 4096;

// The most PSNR a picture is coded at: a JPEG that decodes to its pixels
// exactly asks for this.
constexpr double jpx_most_psnr = 60;

}  // namespace brellum::pdf
