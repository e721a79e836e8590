// The one page reader: every front end (the split, the PDF page encoder, the
// helper's jobs) opens, probes, guards and loads a page through read_page,
// and every reason for a page that cannot be read is made here.
//
// The decoder's messages are routed to this thread while a load runs; a host
// that replaces the decoder's handler meanwhile (only the in-process forms:
// the C library's layer and Python's confine=False) gets the load retried.
#pragma once

#include "read/bitmap.h"
#include "read/decoder_messages.h"
#include "read/page_source.h"
#include "words/split_report.h"

namespace brellum {

struct LoadedPage {
  // left_alone, unreadable (with the reason) or, with `page` set, split: the
  // pass may run. The layers' outcomes are left for the caller. The report's
  // depth is the page's as its file has it.
  SplitReport report;
  // 8 or 24 bits per pixel; for a document also 1 (a bitonal page, its
  // palette telling which value is dark). Null unless the page may be split.
  Bitmap page;
  unsigned pages = 0;       // pages in the file, when its first directory could be read
  double x_resolution = 0;  // dots per inch; 0 when the page gives none
  double y_resolution = 0;
  unsigned orientation = 1;  // the Orientation tag, 1 to 8; 1 when the page gives none
};

// What the page is read for. A document takes more pages than the split:
// an RGBA page is laid on white, a bitonal page (1 bit per pixel) is kept as
// it is, and 16-bit grey and RGB pages are reduced to 8 bits a sample.
enum class PageUse : unsigned char { split, document };

// Probes and loads the page at `index` (0: the first) of an opened file. `messages`
// captures the decoder's words on this thread; a caller keeps it alive while
// it works on the page, so that the encoders' errors are caught too.
// The document's pages are not read on Windows, which has no PDF writer.
LoadedPage read_page(const PageSource &source, unsigned index, DecoderMessages &messages,
                     PageUse use = PageUse::split);

}  // namespace brellum
