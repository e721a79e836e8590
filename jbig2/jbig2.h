// The project's JBIG2 encoder (T.88), lossless only: what a reader decodes
// is the caller's bitmap, bit for bit. Streams are in the form PDF embeds
// (/JBIG2Decode): segments without a file header, no end-of-page or
// end-of-file segment; a page's segments belong to page 1, the shared
// symbols' to page 0 (the /JBIG2Globals stream).
//
// Polarity: a painted (1) pixel is coded as JBIG2 black, which the filter
// hands on as sample 0, so an /ImageMask paints it with the default /Decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap.h"

namespace brellum::jbig2 {

// The page as one generic region (template 0, typical prediction): no
// symbols, for pages that are not text. Its segments are numbered from
// `first_segment`: 1 for a stream that a run's globals (segment 0) may go
// with.
std::string encode_generic_page(const BitmapView &page, std::uint32_t first_segment = 0);

struct PageSymbols;

// The streams of a run of pages that share one dictionary: `globals` holds
// the symbols of more than one page (empty when none are), each page's
// stream its own symbols and its text region.
struct EncodedRun {
  std::string globals;
  std::vector<std::string> pages;
};

// Codes pages from their components (collect_symbols in symbols.h). The
// pages must stay alive during the call only.
EncodedRun encode_run(const std::vector<const PageSymbols *> &pages);

// One page alone: its components as symbols, no globals.
std::string encode_page(const BitmapView &page);

}  // namespace brellum::jbig2
