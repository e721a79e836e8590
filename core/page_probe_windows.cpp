// FreeImage for Windows carries its own libtiff, out of reach: the directory
// is read by the project's own reader, which also refuses damaged pages.
#include "page_probe.h"
#include "tiff_directory.h"

namespace brellum {

PageProbe probe_page(const PageSource &page) {
  return read_tiff_directory(page);
}

}  // namespace brellum
