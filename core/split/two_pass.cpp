/*
 * Makes the text layer by copying the whole page, running the pixel pass over each row of the copy
 * and the page, then applying FreeImage's threshold at 128 to the copy.
 */
#include "split/two_pass.h"

namespace brellum {

TextLayer text_layer_in_two_passes(FIBITMAP *page) {
  TextLayer layer;
  Bitmap copy(FreeImage_Clone(page));
  if (!copy) {
    layer.failure = "not enough memory to copy the page";
    return layer;
  }
  const unsigned width = FreeImage_GetWidth(page);
  const unsigned height = FreeImage_GetHeight(page);
  const unsigned bytes_per_pixel = FreeImage_GetBPP(page) / 8;
  for (unsigned y = 0; y < height; ++y)
    separate_row(FreeImage_GetScanLine(copy.get(), static_cast<int>(y)),
                 FreeImage_GetScanLine(page, static_cast<int>(y)), width, bytes_per_pixel);
  // Set before the threshold because the rows have already been written: even if the threshold
  // fails below, the caller must treat the page as changed.
  layer.page_whitened = true;
  layer.bitmap.reset(FreeImage_Threshold(copy.get(), 128));
  if (!layer.bitmap) layer.failure = "not enough memory to make the text layer";
  return layer;
}

}  // namespace brellum
