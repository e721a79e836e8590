// The program's bitmaps are large and each page is touched once: on
// transparent huge pages their first touch costs one fault per 2 MiB instead
// of one per 4 KiB. mimalloc, linked into the program only, serves every
// allocation of the process, FreeImage's included, and asks for huge pages
// for its large segments once this option is on. The option is set before
// main, ahead of the first bitmap; the library leaves its host's allocator
// alone. The allocator stays silent: the program reports a failed allocation
// in its own words.
#include <mimalloc.h>

namespace {

[[maybe_unused]] const bool huge_pages = [] {
  mi_option_set_enabled(mi_option_large_os_pages, true);
  mi_option_set_enabled(mi_option_show_errors, false);
  mi_option_set_enabled(mi_option_verbose, false);
  return true;
}();

}  // namespace
