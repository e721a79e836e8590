/*
 * Turns text into one terminal line and builds the fixed sentences that report a page's fate.
 * one_line walks the bytes once, keeping printable ASCII and whole valid UTF-8 characters, folding
 * white space into single spaces and dropping the rest, then cuts to a byte limit. The other
 * functions only join words around a report's reason or number.
 */
#include "words/report_text.h"

#include <cstdint>

namespace brellum {

std::string one_line(const std::string &text, std::size_t most) {
  std::string out;
  // A space is written only when a kept character follows, so spaces at either end vanish: "\t
  // a\n\nb " gives "a b".
  bool space = false;  // white space seen since the last character kept
  const auto keep = [&](const std::string &character) {
    if (space && !out.empty()) out += ' ';
    space = false;
    out += character;
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    // C0 controls other than tab to carriage return, and DEL, are skipped without counting as
    // space.
    if (lead < 0x80) {
      if (lead == ' ' || (lead >= '\t' && lead <= '\r'))
        space = true;
      else if (lead >= 0x20 && lead != 0x7F)
        keep(std::string(1, static_cast<char>(lead)));
      ++i;
      continue;
    }
    // A UTF-8 sequence, checked whole: no overlong forms, no surrogates.
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // An invalid or cut-off sequence skips only its lead byte; its continuation bytes are then
    // skipped one by one as leads of length 0.
    if (length == 0 || lead > 0xF4 || i + static_cast<std::size_t>(length) > text.size()) {
      ++i;
      continue;
    }
    // The lead keeps 7 - length payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t code = lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const unsigned char next = byte(i + static_cast<std::size_t>(k));
      valid = valid && (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // The smallest code each length may carry; E0 80 80 decodes to 0, below 0x800, so it is
    // rejected as overlong.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      ++i;
      continue;
    }
    if (code == 0x85 || code == 0x2028 || code == 0x2029)  // line and paragraph breaks
      space = true;
    else if (!(code <= 0x9F || (code >= 0x202A && code <= 0x202E) ||
               (code >= 0x2066 && code <= 0x2069)))  // C1, direction marks
      keep(text.substr(i, static_cast<std::size_t>(length)));
    i += static_cast<std::size_t>(length);
  }
  if (out.size() <= most) return out;
  const std::string mark = "...";
  // With most = 400, cut starts at 397; it backs up to a character's first byte and drops a
  // trailing space. If most is 3 or less, only "..." is left.
  std::size_t cut = most > mark.size() ? most - mark.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  while (cut > 0 && out[cut - 1] == ' ') --cut;
  return out.substr(0, cut) + mark;
}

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

// One page gives "1 further page was left out", any other count "pages were".
std::string pages_left_out_text(unsigned pages_left_out) {
  return "split the first page only; " + std::to_string(pages_left_out) + " further page" +
         (pages_left_out == 1 ? " was" : "s were") + " left out";
}

}  // namespace brellum
