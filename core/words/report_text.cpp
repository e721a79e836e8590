#include "words/report_text.h"

namespace brellum {

std::string left_alone_text(unsigned depth) {
  // 32 bits is RGB with alpha on a page of 8-bit samples (CMYK is read as
  // RGB); a page of wider samples may have as many, which the depth alone
  // cannot tell apart.
  const std::string layout =
      depth == 32 ? "32 bits per pixel, RGBA or another 32-bit layout"
                  : std::to_string(depth) + (depth == 1 ? " bit" : " bits") + " per pixel";
  return "left alone: " + layout +
         " (only 8-bit grey or palette, 24-bit RGB and CMYK pages are split)";
}

std::string page_failure_text(const SplitReport &report) {
  return (report.outcome == PageOutcome::no_memory ? "nothing written: " : "cannot read: ") +
         report.reason;
}

std::string layer_failure_text(bool text_layer, const LayerOutcome &outcome) {
  return std::string("cannot write the ") + (text_layer ? "text" : "picture") +
         " layer: " + outcome.reason;
}

std::string pages_left_out_text(unsigned pages_left_out) {
  return "split the first page only; " + std::to_string(pages_left_out) + " further page" +
         (pages_left_out == 1 ? " was" : "s were") + " left out";
}

}  // namespace brellum
