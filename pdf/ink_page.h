// A loaded page made into a document page's parts by its ink: the mask found
// by darkness, painted in the ink's colour at low resolution (black ink
// exactly black) or all black, over the picture the mask leaves.
#pragma once

#include <FreeImage.h>

#include <string>

#include "page_parts.h"

namespace brellum::pdf {

struct InkPageOptions {
  double picture_dpi = 0;     // 0: a third of the page's resolution
  int quality = 50;           // of the picture's and the ink colour's JPEG
  unsigned grey_below = 0;    // a fixed bound on the grey level; 0: the page chooses
  bool black_text = false;    // every ink pixel black, no colour
  unsigned colour_block = 8;  // pixels of the page per pixel of the ink's colour, on a side
};

// Fills `result`'s parts from `page`, whose size and resolution the parts
// already hold, and the text and picture outcomes of its report.
void encode_ink_page(FIBITMAP *page, const InkPageOptions &options, PageResult &result);

}  // namespace brellum::pdf
