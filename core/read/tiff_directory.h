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

// Why the decoder would read the pixel data of the page at `index` (0: the
// first) from bytes that are not its own, without an error ("damaged: ..."),
// or "": arrays of strip or tile offsets or byte counts with fewer entries
// than the page has strips or tiles (the decoder pads them with zeros and
// reads the missing strips from the file's first bytes), or an uncompressed
// strip or tile whose byte count is short of its rows (the decoder reads it
// whole from its offset, on into whatever follows). A lone strip is exempt:
// the decoder takes its count from its rows, as this reader does.
std::string misread_chunks(const PageSource &page, unsigned index = 0);

// Why a directory among the first `pages` of the main chain is no page, or
// "": one without entries or without a width and height, which the decoder
// counts as a page all the same (a file of six-byte empty directories has a
// million of them), or one that cannot be read. Reads only the directories,
// and stops at the first that is no page.
std::string directories_not_pages(const PageSource &page, unsigned pages);

}  // namespace brellum
