// The split's report as the walled helper sends it to the program. The
// helper may have been taken over by its page: what arrives is checked like
// any other input from a stranger, and its words are cleaned for a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "split/split_layers.h"

namespace walls {

// The longest report: one write to a pipe, which the kernel never splits.
constexpr std::size_t max_report_bytes = 4096;
// The longest reason kept; longer ones are cut on the helper's side.
constexpr std::size_t max_reason_bytes = 1000;

// The report and the layers' sizes, as bytes (at most max_report_bytes).
std::string encode_report(const brellum::SplitReport &report, const brellum::LayerSizes &sizes);

// What the helper was asked to encode.
struct Wanted {
  bool text = true;
  bool picture = true;
  std::uint64_t page_bytes = UINT64_MAX;  // the page's size, which bounds its pages
};

// Reads `bytes` into `report` and `sizes`; false with `why` set when they
// are not one well-formed report that fits what was asked and the page (no
// more pages than a file of its size holds). Reasons come
// back with clean_text applied.
bool decode_report(const std::string &bytes, const Wanted &wanted, brellum::SplitReport &report,
                   brellum::LayerSizes &sizes, std::string &why);

// Why the page's outcome in what the helper sent (the split's report, or the
// PDF page's pixels) is not one it sends, or nothing: a reason just when the
// page failed, an errno only then, a depth that splits (a document's depths
// are its pixels' to check), further pages only of a page that was read and
// no more than a file of `page_bytes` holds.
std::string page_outcome_fault(const brellum::SplitReport &report, std::uint64_t page_bytes,
                               bool document_page = false);

// `text` as the program prints it on one line of a terminal: one_line's
// (words/report_text.h), which the in-process split applies to the decoder's
// words alike.
std::string clean_text(const std::string &text);

}  // namespace walls
