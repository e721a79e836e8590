/*
 * Turns a PDF page's options into one comma-separated argument and back, and the size of the
 * page's parts into an 8-byte report and back.
 */
#include "pdf_job.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bytes/little_endian.h"

namespace walls {

std::string option_argument(const brellum::pdf::PageOptions &options) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof options.picture_dpi, "a double is 64 bits");
  // The double's bit pattern goes out as 16 hex digits, so the helper gets back exactly the same
  // value.
  std::memcpy(&bits, &options.picture_dpi, sizeof bits);
  char text[96];
  std::snprintf(text, sizeof text, "%016" PRIx64 ",%d,%d,%u,%u,%u,%d", bits, options.quality,
                options.text_colour ? 1 : 0, static_cast<unsigned>(options.black_below),
                static_cast<unsigned>(options.text), options.grey_below,
                options.black_text ? 1 : 0);
  return text;
}

bool parse_option_argument(const std::string &text, brellum::pdf::PageOptions &options) {
  std::uint64_t bits = 0;
  int quality = 0, colour = 0, black_text = 0;
  unsigned black = 0, rule = 0, grey = 0;
  int used = 0;
  // Text over 80 characters is rejected before scanning. %n records how many characters were used,
  // so any trailing text fails; it is not counted among the 7 conversions required.
  if (text.size() > 80 ||
      std::sscanf(text.c_str(), "%16" SCNx64 ",%d,%d,%u,%u,%u,%d%n", &bits, &quality, &colour,
                  &black, &rule, &grey, &black_text, &used) != 7 ||
      static_cast<std::size_t>(used) != text.size())
    return false;
  double dpi = 0;
  std::memcpy(&dpi, &bits, sizeof dpi);
  // Rejects a resolution that is NaN, infinite or negative, quality outside 1 to 100, black below
  // 1 or above 255, a text rule other than 0 or 1, and grey above 255. `options` changes only once
  // every field passes.
  if (!std::isfinite(dpi) || dpi < 0 || quality < 1 || quality > 100 || colour < 0 || colour > 1 ||
      black < 1 || black > 255 || rule > 1 || grey > 255 || black_text < 0 || black_text > 1)
    return false;
  options.picture_dpi = dpi;
  options.quality = quality;
  options.text_colour = colour == 1;
  options.black_below = static_cast<std::uint8_t>(black);
  options.text = static_cast<brellum::pdf::TextRule>(rule);
  options.grey_below = grey;
  options.black_text = black_text == 1;
  return true;
}

std::string pdf_report(std::uint64_t parts_bytes) {
  std::string bytes;
  brellum::little_endian::put(bytes, parts_bytes, pdf_report_bytes);
  return bytes;
}

bool parse_pdf_report(const std::string &bytes, std::uint64_t &parts_bytes) {
  // Exactly 8 bytes, or it is not a report.
  if (bytes.size() != pdf_report_bytes) return false;
  parts_bytes = brellum::little_endian::get(bytes.data(), pdf_report_bytes);
  return true;
}

}  // namespace walls
