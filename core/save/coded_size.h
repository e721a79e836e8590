// The most bytes the project's encoders make of so many pixels, whatever the
// pixels are. What a layer's file or a document's image may honestly take:
// a helper that hands over more is not encoding the page it was given.
// Sizes are for pages within the size guard (3,000,000,000 pixels).
#pragma once

#include <cstdint>

namespace brellum {

// CCITT Group 4: no code moves on fewer pixels than 1 per 7 bits (a vertical
// code is at most 7 bits, a horizontal one codes two runs of at least one
// pixel), but for a few more bits at each row's start; then the block's end.
constexpr std::uint64_t g4_most_bytes(std::uint64_t width, std::uint64_t height) {
  return height * (width + 2) + 16;
}

// Baseline JPEG at 8 bits: every coefficient of every 8 x 8 block a code of
// at most 16 bits and at most 11 bits of magnitude, every byte of that
// stuffed; then markers and tables.
constexpr std::uint64_t jpeg_most_bytes(std::uint64_t width, std::uint64_t height,
                                        unsigned channels) {
  return (width + 7) / 8 * ((height + 7) / 8) * channels * (64 * 27 / 8 * 2) + 4096;
}

// Room for a TIFF file's header, directory and tags of our own.
constexpr std::uint64_t tiff_room = 64 * 1024;

// The text layer as FreeImage saves it: Group 4 in strips (at most one a
// row, each ending its block and listed twice in the directory).
constexpr std::uint64_t text_layer_most_bytes(std::uint64_t width, std::uint64_t height) {
  return g4_most_bytes(width, height) + 16 * height + tiff_room;
}

// The picture layer: LZW codes of at most 12 bits for at least one byte
// each, a clear code at least every 3,839 codes, strips as above, and what
// metadata the page carries (its colour profile, its tags), which is never
// more than the page's file.
constexpr std::uint64_t picture_layer_most_bytes(std::uint64_t width, std::uint64_t height,
                                                 unsigned bytes_per_pixel,
                                                 std::uint64_t page_bytes) {
  const std::uint64_t samples = width * height * bytes_per_pixel;
  return samples + samples / 2 + samples / 1024 + 16 * height + page_bytes + tiff_room;
}

}  // namespace brellum
