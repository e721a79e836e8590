// What the program and the helper say to each other for a PDF page: the
// options as one argument, and the parts' size as the report.
#pragma once

#include <cstdint>
#include <string>

#include "page_encoder.h"

namespace walls {

// The job's name in the helper's arguments.
constexpr const char *pdf_job = "pdf";
// The report: the parts' size in bytes, 8 bytes little-endian.
constexpr std::size_t pdf_report_bytes = 8;

// The options as one argument (the resolution's bits in hex, so that no
// locale changes it), and back; false when `text` is not options.
std::string option_argument(const brellum::pdf::PageOptions &options);
bool parse_option_argument(const std::string &text, brellum::pdf::PageOptions &options);

std::string pdf_report(std::uint64_t parts_bytes);
bool parse_pdf_report(const std::string &bytes, std::uint64_t &parts_bytes);

}  // namespace walls
