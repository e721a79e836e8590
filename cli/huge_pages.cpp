// The program's bitmaps are large and each page is touched once: on
// transparent huge pages their first touch costs one fault per 2 MiB instead
// of one per 4 KiB. mimalloc, linked into the program only, serves every
// allocation of the process, FreeImage's included, and asks for huge pages
// for its large segments once this option is on. The library leaves its
// host's allocator alone.
#include <mimalloc.h>

namespace {

// The allocator stays silent: the program reports a failed allocation in its
// own words.
void use_huge_pages() {
  mi_option_set_enabled(mi_option_large_os_pages, true);
  mi_option_set_enabled(mi_option_show_errors, false);
  mi_option_set_enabled(mi_option_verbose, false);
}

#if defined(__ELF__)
// Before any library initialises, so that mimalloc starts with the options
// as it would with MIMALLOC_LARGE_OS_PAGES=1 in the environment.
__attribute__((section(".preinit_array"), used)) void (*const set_options)() = use_huge_pages;
#else
[[maybe_unused]] const bool options_set = (use_huge_pages(), true);
#endif

}  // namespace
