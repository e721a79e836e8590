// The steps of a split timed in process, in CPU time (page faults included),
// as medians over repetitions; then the pixel pass by variant.
//
//   bench_steps PAGE TEXT PICTURE REPETITIONS
// prints lines "step milliseconds".
#include <FreeImage.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "pixel_pass.h"
#include "pixel_pass_variants.h"

namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void pass(brellum::pixel_pass::RowFunction run, FIBITMAP *copy, FIBITMAP *page) {
  const unsigned width = FreeImage_GetWidth(page), height = FreeImage_GetHeight(page);
  const unsigned bytes_per_pixel = FreeImage_GetBPP(page) / 8;
  for (unsigned y = 0; y < height; ++y)
    run(FreeImage_GetScanLine(copy, static_cast<int>(y)),
        FreeImage_GetScanLine(page, static_cast<int>(y)), width, bytes_per_pixel);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fputs("usage: bench_steps PAGE TEXT PICTURE REPETITIONS\n", stderr);
    return 2;
  }
  const int repetitions = std::max(1, std::atoi(argv[4]));
  std::map<std::string, std::vector<double>> times;
  const std::vector<std::string> order{"load",      "clone",     "pass",
                                       "threshold", "save text", "save picture"};
  for (int r = 0; r < repetitions; ++r) {
    double t = cpu_ms();
    auto lap = [&](const std::string &step) {
      const double now = cpu_ms();
      times[step].push_back(now - t);
      t = now;
    };
    FIBITMAP *page = FreeImage_Load(FIF_TIFF, argv[1], TIFF_DEFAULT);
    if (page == nullptr) return 1;
    lap("load");
    FIBITMAP *copy = FreeImage_Clone(page);
    lap("clone");
    pass(brellum::separate_row, copy, page);
    lap("pass");
    FIBITMAP *text = FreeImage_Threshold(copy, 128);
    FreeImage_Unload(copy);
    lap("threshold");
    FreeImage_Save(FIF_TIFF, text, argv[2], TIFF_CCITTFAX4);
    FreeImage_Unload(text);
    lap("save text");
    FreeImage_Save(FIF_TIFF, page, argv[3], TIFF_DEFAULT);
    lap("save picture");

    FreeImage_Unload(page);
  }
  // The pass by variant, on fresh copies of the page as loaded.
  FIBITMAP *original = FreeImage_Load(FIF_TIFF, argv[1], TIFF_DEFAULT);
  for (int r = 0; r < repetitions; ++r)
    for (const auto &variant : brellum::pixel_pass::variants()) {
      FIBITMAP *copy = FreeImage_Clone(original), *page = FreeImage_Clone(original);
      const double t = cpu_ms();
      pass(variant.run, copy, page);
      times[std::string("pass ") + variant.name].push_back(cpu_ms() - t);
      FreeImage_Unload(copy);
      FreeImage_Unload(page);
    }
  FreeImage_Unload(original);

  for (const auto &step : order) std::printf("%s %.2f\n", step.c_str(), median(times[step]));
  for (const auto &variant : brellum::pixel_pass::variants()) {
    const std::string step = std::string("pass ") + variant.name;
    std::printf("%s %.2f\n", step.c_str(), median(times[step]));
  }
  return 0;
}
