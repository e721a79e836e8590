// The steps of a split up to the pixel pass, for front ends that make
// something else of the layers than two files: the page is probed, refused
// or loaded exactly as split_layers does it.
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

// Loads the page at `index` (0: the first) of an opened file. `messages`
// captures the decoder's words on this thread; a caller keeps it alive while
// it works on the page, so that the encoders' errors are caught too.
// `flatten_alpha` makes an RGBA page an RGB one, laid on white, instead of
// leaving it alone.
LoadedPage load_for_split(const PageSource &source, unsigned index, DecoderMessages &messages,
                          bool flatten_alpha = false);

}  // namespace brellum
