// What the program says about a page, in words other front ends reuse so
// that a page's fate reads the same wherever it was split.
#pragma once

#include <cstddef>
#include <string>

#include "words/split_report.h"

namespace brellum {

// The longest reason told, in bytes. Honest reasons stay well below it: the
// decoder's words in them are cut at most_decoder_words_bytes.
constexpr std::size_t most_reason_bytes = 400;
constexpr std::size_t most_decoder_words_bytes = 200;

// `text` for one line of a terminal, after the program's "NAME: PATH: ": tabs,
// line breaks (a decoder's "\n" among them) and runs of spaces become one
// space, with none at either end; other control characters (C0, DEL, C1),
// the marks that turn the direction of what follows and bytes that are not
// UTF-8 go. Longer than `most` bytes, it is cut at a character's end and
// marked with "...".
std::string one_line(const std::string &text, std::size_t most = most_reason_bytes);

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
