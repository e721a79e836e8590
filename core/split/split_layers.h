// The split of one scanned page into its text layer and its picture layer.
// The core never prints and never exits: it tells its caller what happened.
#pragma once

#include <cstdint>

#include "words/split_report.h"

namespace brellum {

// Reads the first page of the TIFF file at `source` and, when it has 8 or 24
// bits per pixel, writes the text layer to `text_path` (1 bit, CCITT Group 4)
// and then the picture layer to `picture_path` (the page's depth, LZW). The
// picture layer is written even when the text layer could not be. Safe to run
// on several threads at once.
// The page is opened once, first of all, and read only through that opening.
SplitReport split_layers(const char *source, const char *text_path, const char *picture_path);

class PageSource;
// The same, on a page its caller opened (a PageSource of page_source.h): for
// a caller that opens the page before it gives up the right to open paths.
// A page that failed to open is reported as unreadable, with the reason.
SplitReport split_layers(const PageSource &page, const char *text_path, const char *picture_path);

// Bytes of each layer written by split_layers_into, and the page's pixels
// when it was split: what the layers' sizes are bounded by.
struct LayerSizes {
  std::uint64_t text = 0;
  std::uint64_t picture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The same on a page opened by its caller, with each layer encoded into a
// descriptor (read-write, seekable, empty) that the caller then puts in
// place: nothing is synced, named or renamed here. A layer whose descriptor
// is -1 is not encoded, and its outcome is left as it is (not written, no
// reason). POSIX only.
SplitReport split_layers_into(const PageSource &page, int text_fd, int picture_fd,
                              LayerSizes &sizes);

}  // namespace brellum
