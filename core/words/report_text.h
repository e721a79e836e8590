// What the program says about a page, in words other front ends reuse so
// that a page's fate reads the same wherever it was split.
#pragma once

#include <string>

#include "words/split_report.h"

namespace brellum {

// "left alone: 16 bits per pixel (only 8-bit grey or palette, 24-bit RGB and
// CMYK pages are split)"; at 32 bits it names RGBA.
std::string left_alone_text(unsigned depth);

// Why nothing was written, for the unreadable and no_memory outcomes:
// "cannot read: REASON" or "nothing written: REASON".
std::string page_failure_text(const SplitReport &report);

// "cannot write the text layer: REASON" (or the picture layer).
std::string layer_failure_text(bool text_layer, const LayerOutcome &outcome);

// "split the first page only; 2 further pages were left out"
std::string pages_left_out_text(unsigned pages_left_out);

}  // namespace brellum
