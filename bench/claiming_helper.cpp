// A helper taken over that claims the most the program lets it, for the PDF
// job: a grey page of as many pixels as its file may decode to, its text
// layer's bits and its picture junk that no coder shortens much. For a page
// whose name holds "over", one byte more, which the program refuses. It knows
// the bounds because it shares them; it runs without walls (it reads nothing).
//   splitlayers-walled 1 pdf PARENT PAGE INDEX OPTIONS
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "budget.h"
#include "page_encoder.h"
#include "pdf_job.h"
#include "pixels_wire.h"
#include "save/write_all.h"

namespace {

constexpr int page_fd = 3, pixels_fd = 4, report_fd = 6;

using brellum::write_all;

// `size` bytes of noise, a mebibyte at a time, so that this helper's memory
// stays small and the benchmark's peak is the program's.
bool write_noise(int fd, std::uint64_t size, std::uint32_t &state) {
  std::vector<char> chunk(std::size_t{1} << 20);
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    for (char &c : chunk) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    if (!write_all(fd, chunk.data(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done))))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  struct stat st {};
  brellum::pdf::PageOptions options;
  if (argc < 7 || fstat(page_fd, &st) != 0 || !walls::parse_option_argument(argv[6], options))
    return 2;
  const bool over = std::strstr(argv[4], "over") != nullptr;
  const walls::Budget budget = walls::budget_for(static_cast<std::uint64_t>(st.st_size));
  brellum::pdf::PagePixels p;
  p.report.outcome = brellum::PageOutcome::split;
  p.report.depth = 8;
  p.pages_in_file = 1;
  p.width = 10000;
  p.height = static_cast<std::uint32_t>(budget.decoded / p.width);
  p.x_resolution = p.y_resolution = 300;
  p.picture_width = brellum::pdf::picture_side(p.width, 300, options);
  p.picture_height = brellum::pdf::picture_side(p.height, 300, options);
  // Stand-ins, one byte each, so that the head says the arrays are there.
  p.mask.resize(1);
  p.picture.resize(1);
  const std::uint64_t mask = std::uint64_t{p.height} * ((p.width + 7) / 8);
  const std::uint64_t picture = std::uint64_t{p.picture_width} * p.picture_height;
  const std::string head = brellum::pdf::pixels_head(p);
  std::uint32_t state = 1;
  if (!write_all(pixels_fd, head.data(), head.size()) ||
      !write_noise(pixels_fd, mask + picture + (over ? 1 : 0), state))
    return 1;
  const std::string report = walls::pdf_report(head.size() + mask + picture + (over ? 1 : 0));
  return write_all(report_fd, report.data(), report.size()) ? 0 : 1;
}
