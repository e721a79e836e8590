// JPEG 2000 through OpenJPEG, in memory: a JP2 file, for /JPXDecode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brellum::pdf {

// `pixels` holds `height` rows of `width` pixels, top row first, of one
// (grey) or three (red, green, blue) bytes each. The rate is chosen for
// the picture to come out at about `psnr` decibels (within half a decibel
// from jpx_fewest_pixels up). Empty with `error` set when OpenJPEG could
// not.
std::string encode_jpx(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                       std::uint32_t height, unsigned channels, double psnr, std::string &error);

// The fewest pixels a picture is coded as JPEG 2000 with: on fewer the rate
// is too coarse to aim with (a pixel asked for 47 dB comes out at 20) and
// the file's boxes outweigh what it saves against JPEG.
constexpr std::uint64_t jpx_fewest_pixels = 4096;

// The side of a tile: a larger picture is coded tile by tile, so that
// OpenJPEG's buffers (32-bit samples and more) are a tile's. Untiled, an A4
// page's picture at 100 dpi took 21 MiB more a job than its JPEG; tiled,
// none, for 1 to 27 % more bytes on the real scans' pictures larger than a
// tile (part of it a PSNR above the one asked for), 30 to 90 % more on the
// bench's flat ones (of 3 to 10 KB, still a sixth of their JPEG).
constexpr std::uint32_t jpx_tile_side = 512;

// The most PSNR a picture is coded at: a JPEG that decodes to its pixels
// exactly asks for this.
constexpr double jpx_most_psnr = 60;

}  // namespace brellum::pdf
