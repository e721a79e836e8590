#include "pdf_job.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace walls {

std::string option_argument(const brellum::pdf::PageOptions &options) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof options.picture_dpi, "a double is 64 bits");
  std::memcpy(&bits, &options.picture_dpi, sizeof bits);
  char text[80];
  std::snprintf(text, sizeof text, "%016" PRIx64 ",%d,%d,%u", bits, options.quality,
                options.text_colour ? 1 : 0, static_cast<unsigned>(options.black_below));
  return text;
}

bool parse_option_argument(const std::string &text, brellum::pdf::PageOptions &options) {
  std::uint64_t bits = 0;
  int quality = 0, colour = 0;
  unsigned black = 0;
  int used = 0;
  if (text.size() > 60 ||
      std::sscanf(text.c_str(), "%16" SCNx64 ",%d,%d,%u%n", &bits, &quality, &colour, &black,
                  &used) != 4 ||
      static_cast<std::size_t>(used) != text.size())
    return false;
  double dpi = 0;
  std::memcpy(&dpi, &bits, sizeof dpi);
  if (!std::isfinite(dpi) || dpi < 0 || quality < 1 || quality > 100 || colour < 0 || colour > 1 ||
      black < 1 || black > 255)
    return false;
  options.picture_dpi = dpi;
  options.quality = quality;
  options.text_colour = colour == 1;
  options.black_below = static_cast<std::uint8_t>(black);
  return true;
}

std::string pdf_report(std::uint64_t parts_bytes) {
  std::string bytes(pdf_report_bytes, '\0');
  for (std::size_t i = 0; i < pdf_report_bytes; ++i)
    bytes[i] = static_cast<char>((parts_bytes >> (8 * i)) & 0xff);
  return bytes;
}

bool parse_pdf_report(const std::string &bytes, std::uint64_t &parts_bytes) {
  if (bytes.size() != pdf_report_bytes) return false;
  parts_bytes = 0;
  for (std::size_t i = 0; i < pdf_report_bytes; ++i)
    parts_bytes |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return true;
}

}  // namespace walls
