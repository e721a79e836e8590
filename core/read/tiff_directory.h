// A reading of a TIFF file's first directory that needs no TIFF library: the
// whole probe for builds where the decoder lives inside FreeImage and cannot
// be asked, and elsewhere a look at what the decoder mends without a word.
#pragma once

#include <string>

#include "read/page_probe_types.h"
#include "read/page_source.h"

namespace brellum {

// Classic TIFF and BigTIFF, either byte order. Fills what probe_page fills,
// and also refuses a first page whose pixel data cannot all be in the file: a
// strip or tile missing from its offsets, lying partly or wholly past the end
// of the file, or (uncompressed) shorter than its rows. Strips that share
// bytes count them once in `stored_bytes`. `pages` counts the
// main chain of directories up to the first one that cannot be read or that
// was seen before.
PageProbe read_tiff_directory(const PageSource &page);

// Why the arrays of strip or tile offsets or byte counts of the page at
// `index` (0: the first) hold fewer entries than it has strips or tiles
// ("damaged: ..."), or "". The decoder pads such arrays with zeros and reads
// the missing strips from the file's first bytes.
std::string short_chunk_arrays(const PageSource &page, unsigned index = 0);

}  // namespace brellum
