// A look at a TIFF file's directory before FreeImage decodes its page.
#pragma once

#include "read/page_probe_types.h"
#include "read/page_size.h"

namespace brellum {

class PageSource;

// Whether the decoder of this build has the compression scheme.
bool decoder_has(unsigned compression);

// Reads the directories only, never pixel data: the page's at `index` in the
// main chain (0: the first) and how many there are. Decoder messages go
// wherever the caller's DecoderMessages routes them.
PageProbe probe_page(const PageSource &page, unsigned index = 0);

}  // namespace brellum
