// JPEG 2000 through OpenJPEG, in memory: a JP2 file, for /JPXDecode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brellum::pdf {

// `pixels` holds `height` rows of `width` pixels, top row first, of one
// (grey) or three (red, green, blue) bytes each. The rate is chosen for
// the picture to come out at about `psnr` decibels (within half a decibel
// from jpx_fewest_pixels up). Empty with `error` set
// when OpenJPEG could not.
std::string encode_jpx(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                       std::uint32_t height, unsigned channels, double psnr, std::string &error);

// The fewest pixels a picture is coded as JPEG 2000 with: on fewer the rate
// is too coarse to aim with (a pixel asked for 47 dB comes out at 20) and
// the file's boxes outweigh what it saves against JPEG.
constexpr std::uint64_t jpx_fewest_pixels = 4096;

// The most PSNR a picture is coded at: a JPEG that decodes to its pixels
// exactly asks for this.
constexpr double jpx_most_psnr = 60;

}  // namespace brellum::pdf
