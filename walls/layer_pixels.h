// A layer's pixels as the walled helper hands them to the program, which
// encodes and writes the layer's file itself. The size of every part follows
// from the page's size and depth, which the program checks first; what
// arrives can be wrong pixels within those bounds, never a stream of the
// helper's making in the user's file. The page's resolution, palette, colour
// profile and tags come along as FreeImage holds them, so that the layer is
// the one the in-process split writes.
#pragma once

#include <cstdint>
#include <string>

#include "read/bitmap.h"

namespace walls {

// What the program knows of a layer before it reads a byte of it.
struct LayerShape {
  unsigned bits_per_pixel = 0;  // 1: the text layer; 8 or 24: the picture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t page_bytes = 0;  // the page's file, which bounds its metadata
};

// The most bytes the pixels of such a layer take, metadata included.
std::uint64_t layer_pixels_most_bytes(const LayerShape &shape);

// Writes `layer` to `fd` from where it stands; false when a write failed.
// `size` gets the bytes written.
bool put_layer_pixels(int fd, FIBITMAP *layer, std::uint64_t &size);

// Reads the layer's pixels from `fd` (sealed, read from its start): false
// with `why` set when they are not exactly those of a layer of `shape`.
// With `into` null, only what precedes the rows is read, to check them.
bool take_layer_pixels(int fd, const LayerShape &shape, brellum::Bitmap *into, std::string &why);

}  // namespace walls
