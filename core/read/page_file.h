// Loading a page of a TIFF file through FreeImage.
#pragma once

#include <FreeImage.h>

#include <string>

#include "read/page_source.h"

namespace brellum {

// Like FreeImage_Load(FIF_TIFF, path, TIFF_DEFAULT) on the bytes of `page`,
// except that FreeImage is shown a mended first directory where its reader
// would otherwise misbehave:
// - a one-sample page whose writer left out SamplesPerPixel gets the tag, so
//   it is not read as "grey plus alpha" (which reads past the strip buffer);
// - a page with both a colour profile and an EXIF or GPS directory is shown
//   without the latter two: reading them frees the profile, which FreeImage
//   then copies from freed memory into the bitmap.
// The file itself is never changed. Returns null where FreeImage_Load would,
// and also, with `refusal` saying why, for a page that needs mending and
// cannot be mended: such a page is never shown to FreeImage as it is.
// `index` chooses a later page of a multi-page file (0: the first), which
// FreeImage is shown as the file's first; the mending applies to it alike.
FIBITMAP *load_page(const PageSource &page, std::string &refusal, unsigned index = 0);

}  // namespace brellum
