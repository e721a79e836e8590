// Owning handles for FreeImage objects: every bitmap of a pass is released on
// every path, including early returns.
#pragma once

#include <FreeImage.h>

#include <memory>

namespace brellum {

struct BitmapDeleter {
  void operator()(FIBITMAP *bitmap) const noexcept {
    if (bitmap != nullptr) FreeImage_Unload(bitmap);
  }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

}  // namespace brellum
