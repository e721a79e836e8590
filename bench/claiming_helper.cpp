// A helper taken over that claims the most the program lets it, for the PDF
// job: a grey page of as many pixels as its file may decode to, its mask and
// its picture (a third of the page on a side) as much junk as their coders
// could honestly make of them. For a page whose name holds "over", the mask
// is one byte more, which the program refuses. It knows the bounds because it shares them; it runs
// without walls (it reads nothing).
//   splitlayers-walled 1 pdf PARENT PAGE INDEX OPTIONS
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "budget.h"
#include "page_parts.h"
#include "pdf_job.h"

using brellum::pdf::ImageKind;

namespace {

constexpr int page_fd = 3, parts_fd = 4, report_fd = 6;

bool write_all(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void put(std::string &out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One image's record, its bytes `size` times `fill`, a mebibyte at a time.
bool write_image(int fd, ImageKind kind, std::uint32_t width, std::uint32_t height,
                 std::uint64_t size, char fill) {
  std::string record;
  put(record, static_cast<std::uint8_t>(kind), 1);
  put(record, width, 4);
  put(record, height, 4);
  put(record, size, 8);
  if (!write_all(fd, record)) return false;
  const std::string chunk(std::size_t{1} << 20, fill);
  for (std::uint64_t done = 0; done < size; done += chunk.size())
    if (!write_all(fd, chunk.substr(0, static_cast<std::size_t>(
                                           std::min<std::uint64_t>(chunk.size(), size - done)))))
      return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  struct stat st {};
  if (argc < 7 || fstat(page_fd, &st) != 0) return 2;
  const bool over = std::strstr(argv[4], "over") != nullptr;
  const walls::Budget budget = walls::budget_for(static_cast<std::uint64_t>(st.st_size));
  const std::uint32_t width = 10000;
  const auto height = static_cast<std::uint32_t>(budget.decoded / width);
  brellum::pdf::PageResult r;
  r.report.outcome = brellum::PageOutcome::split;
  r.report.depth = 8;
  r.report.text.written = r.report.picture.written = true;
  r.pages_in_file = 1;
  r.parts.width = width;
  r.parts.height = height;
  r.parts.x_resolution = r.parts.y_resolution = 300;
  // The parts are written as they go, so that this helper's memory stays
  // small and the benchmark's peak is the program's: the header as
  // serialise() makes it, without its four empty images, then the images.
  std::string head = brellum::pdf::serialise(r);
  constexpr std::size_t empty_image = 1 + 4 + 4 + 8;
  head.resize(head.size() - 4 * empty_image);
  const std::uint64_t mask =
      brellum::pdf::most_image_bytes(ImageKind::g4_mask, width, height) + (over ? 1 : 0);
  const std::uint64_t picture =
      brellum::pdf::most_image_bytes(ImageKind::jpeg_grey, width / 3, height / 3);
  const std::uint64_t total = head.size() + 4 * empty_image + mask + picture;
  if (!write_all(parts_fd, head) ||
      !write_image(parts_fd, ImageKind::g4_mask, width, height, mask, '\xAA') ||
      !write_image(parts_fd, ImageKind::jpeg_grey, width / 3, height / 3, picture, '\xFF') ||
      !write_all(parts_fd, std::string(2 * empty_image, '\0')))
    return 1;
  return write_all(report_fd, walls::pdf_report(total)) ? 0 : 1;
}
