// A helper that was taken over, for the PDF job: it sends forged pixels of
// its choice. Started as `forged_parts MODE` by a script in the helper's
// place; descriptor 4 is the pixels' file and 6 the report's pipe. The page
// is grey, 100 x 80 pixels at 300 dpi, asked for with the default options.
//   junk            its pixels all junk, of the right sizes
//   mask-over       one byte more than its pixels
//   picture-size    a picture of another size than was asked for
//   page-over-file  a page of 60,000 x 60,000 pixels, more than any small
//                   file may decode to
//   sparse          a 100 MB memory file of nothing, its size reported
//   failed-with-pixels
//                   an unreadable page that still carries a mask
//   orientation     an Orientation past 8
//   profile-over-file
//                   a colour profile larger than the page's file
//   bitonal-picture a bitonal page that carries a picture
#include <unistd.h>

#include <string>

#include "page_encoder.h"
#include "pdf_job.h"
#include "pixels_wire.h"

using brellum::pdf::PagePixels;

namespace {

constexpr int parts_fd = 4, report_fd = 6;

PagePixels page(std::uint32_t width, std::uint32_t height) {
  PagePixels p;
  p.report.outcome = brellum::PageOutcome::split;
  p.report.depth = 8;
  p.pages_in_file = 1;
  p.width = width;
  p.height = height;
  p.x_resolution = p.y_resolution = 300;
  p.mask.assign(std::size_t{height} * ((width + 7) / 8), 0x5A);
  if (brellum::pdf::colour_mask_made({}))
    p.colour_mask.assign(std::size_t{height} * ((width + 7) / 8), 0xA5);
  p.picture_width = brellum::pdf::picture_side(width, 300, {});
  p.picture_height = brellum::pdf::picture_side(height, 300, {});
  p.picture.assign(std::size_t{p.picture_width} * p.picture_height, 0x33);
  return p;
}

std::string bytes_of(const PagePixels &p) {
  std::string out = brellum::pdf::pixels_head(p);
  for (const auto *array : {&p.mask, &p.colour_mask, &p.picture, &p.text_colour})
    out.append(array->begin(), array->end());
  return out + p.colour_profile;
}

bool send(const std::string &bytes, std::uint64_t size) {
  if (!bytes.empty() &&
      write(parts_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return false;
  const std::string report = walls::pdf_report(size);
  return write(report_fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::string bytes;
  if (mode == "junk") {
    bytes = bytes_of(page(100, 80));
  } else if (mode == "mask-over") {
    bytes = bytes_of(page(100, 80)) + "x";
  } else if (mode == "picture-size") {
    PagePixels p = page(100, 80);
    p.picture_width += 1;
    p.picture.resize(std::size_t{p.picture_width} * p.picture_height);
    bytes = bytes_of(p);
  } else if (mode == "page-over-file") {
    PagePixels p = page(100, 80);
    p.width = p.height = 60000;
    bytes = brellum::pdf::pixels_head(p);
  } else if (mode == "sparse") {
    const std::uint64_t size = std::uint64_t{100} << 20;
    return ftruncate(parts_fd, static_cast<off_t>(size)) == 0 && send({}, size) ? 0 : 1;
  } else if (mode == "failed-with-pixels") {
    PagePixels p = page(100, 80);
    p.report.outcome = brellum::PageOutcome::unreadable;
    p.report.reason = "damaged";
    bytes = bytes_of(p);
  } else if (mode == "orientation") {
    PagePixels p = page(100, 80);
    p.orientation = 9;
    bytes = bytes_of(p);
  } else if (mode == "profile-over-file") {
    PagePixels p = page(100, 80);
    p.colour_profile.assign(std::size_t{4} << 20, 'p');
    bytes = bytes_of(p);
  } else if (mode == "bitonal-picture") {
    PagePixels p = page(100, 80);
    p.report.depth = 1;
    p.colour_mask.clear();
    bytes = bytes_of(p);
  } else {
    return 2;
  }
  return send(bytes, bytes.size()) ? 0 : 1;
}
