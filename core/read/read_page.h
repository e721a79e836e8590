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
  // pass may run. The layers' outcomes are left for the caller.
  SplitReport report;
  Bitmap page;              // 8 or 24 bits per pixel; null unless the page may be split
  unsigned pages = 0;       // pages in the file, when its first directory could be read
  double x_resolution = 0;  // dots per inch; 0 when the page gives none
  double y_resolution = 0;
};

// Probes and loads the page at `index` (0: the first) of an opened file. `messages`
// captures the decoder's words on this thread; a caller keeps it alive while
// it works on the page, so that the encoders' errors are caught too.
// `flatten_alpha` makes an RGBA page an RGB one, laid on white, instead of
// leaving it alone (not on Windows, which has no PDF writer).
LoadedPage read_page(const PageSource &source, unsigned index, DecoderMessages &messages,
                     bool flatten_alpha = false);

}  // namespace brellum
