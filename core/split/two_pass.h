// The former split, kept as the reference the one-pass split is compared
// with byte for byte: a copy of the page, the pixel pass over both bitmaps
// whitening with the byte 255, and FreeImage's threshold of the copy. Linked
// by the tests and the benchmark only.
#pragma once

#include "split/text_layer.h"

namespace brellum {

TextLayer text_layer_in_two_passes(FIBITMAP *page);

inline SplitReport split_layers_in_two_passes(const char *source, const char *text_path,
                                              const char *picture_path) {
  return split_layers_with(source, text_path, picture_path, text_layer_in_two_passes);
}

}  // namespace brellum
