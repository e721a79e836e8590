// A helper that was taken over, for the PDF job: it sends forged parts of its
// choice. Started as `forged_parts MODE` by a script in the helper's place;
// descriptor 4 is the parts' file and 6 the report's pipe.
//   at-bound        a split page of 100 x 80 pixels whose mask is the most
//                   junk such a mask may take
//   mask-over       the same with one byte more
//   page-over-file  a page of 60,000 x 60,000 pixels, more than any small
//                   file may decode to
//   length-over     a mask whose length says 24 GB, with one byte there
//   sparse          a 100 MB memory file of nothing, its size reported
//   failed-with-image
//                   an unreadable page that still carries a mask
#include <unistd.h>

#include <cstring>
#include <string>

#include "page_parts.h"
#include "pdf_job.h"
#include "save/coded_size.h"

using brellum::pdf::ImageKind;
using brellum::pdf::PageResult;

namespace {

constexpr int parts_fd = 4, report_fd = 6;

PageResult page(std::uint32_t width, std::uint32_t height, std::uint64_t mask_bytes) {
  PageResult r;
  r.report.outcome = brellum::PageOutcome::split;
  r.report.depth = 8;
  r.report.text.written = r.report.picture.written = true;
  r.pages_in_file = 1;
  r.parts.width = width;
  r.parts.height = height;
  r.parts.x_resolution = r.parts.y_resolution = 300;
  r.parts.mask = {ImageKind::g4_mask, width, height,
                  std::string(static_cast<std::size_t>(mask_bytes), '\xAA')};
  return r;
}

bool send(const std::string &parts, std::uint64_t size) {
  if (!parts.empty() &&
      write(parts_fd, parts.data(), parts.size()) != static_cast<ssize_t>(parts.size()))
    return false;
  const std::string report = walls::pdf_report(size);
  return write(report_fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::string parts;
  if (mode == "at-bound" || mode == "mask-over") {
    parts = brellum::pdf::serialise(
        page(100, 80, brellum::g4_most_bytes(100, 80) + (mode == "mask-over" ? 1 : 0)));
  } else if (mode == "page-over-file") {
    parts = brellum::pdf::serialise(page(60000, 60000, 1));
  } else if (mode == "length-over") {
    parts = brellum::pdf::serialise(page(100, 80, 1));
    // The mask's length is the last field but one before three empty images.
    const std::size_t length_at = parts.size() - 3 * 17 - 1 - 8;
    const std::uint64_t claimed = std::uint64_t{24} << 30;
    for (int i = 0; i < 8; ++i) parts[length_at + i] = static_cast<char>(claimed >> (8 * i));
    parts.resize(parts.size() - 3 * 17 - 1);
    parts += std::string(1, '\xAA') + std::string(3 * 17, '\0');
  } else if (mode == "sparse") {
    const std::uint64_t size = std::uint64_t{100} << 20;
    return ftruncate(parts_fd, static_cast<off_t>(size)) == 0 && send({}, size) ? 0 : 1;
  } else if (mode == "failed-with-image") {
    PageResult r = page(100, 80, 10);
    r.report.outcome = brellum::PageOutcome::unreadable;
    r.report.reason = "damaged";
    parts = brellum::pdf::serialise(r);
  } else {
    return 2;
  }
  return send(parts, parts.size()) ? 0 : 1;
}
