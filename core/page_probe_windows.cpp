// FreeImage for Windows carries its own libtiff, out of reach: the directory
// is read by the project's own reader, which also refuses damaged pages.
#include "page_probe.h"
#include "tiff_directory.h"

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

}  // namespace brellum
