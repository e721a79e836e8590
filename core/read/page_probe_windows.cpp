// FreeImage for Windows carries its own libtiff, out of reach: the directory
// is read by the project's own reader, which also refuses damaged pages.
#include "read/page_probe.h"
#include "read/tiff_directory.h"

namespace brellum {

// Only the first page: the Windows forms split nothing else.
PageProbe probe_page(const PageSource &page, unsigned index) {
  if (index > 0) {
    PageProbe probe;
    probe.reason = "only the first page of a file is read here";
    return probe;
  }
  return read_tiff_directory(page);
}

// The codecs of the libtiff built into FreeImage 3.18 for Windows. Pages
// with any other scheme come back from it as all-zero bitmaps, without an
// error that could be seen from here.
bool decoder_has(unsigned compression) {
  switch (compression) {
    case 1:      // none
    case 2:      // CCITT RLE
    case 3:      // CCITT Group 3
    case 4:      // CCITT Group 4
    case 5:      // LZW
    case 6:      // old-style JPEG
    case 7:      // JPEG
    case 8:      // Deflate
    case 32766:  // NeXT
    case 32771:  // CCITT RLEW
    case 32773:  // PackBits
    case 32809:  // ThunderScan
    case 32909:  // PixarLog
    case 32946:  // Deflate, as first numbered
    case 34676:  // SGILog
    case 34677:  // SGILog24
      return true;
    default:
      return false;
  }
}

}  // namespace brellum
