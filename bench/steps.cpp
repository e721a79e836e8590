// The steps of a split timed in process, in CPU time (page faults included),
// as medians over repetitions; then those of the former split (copy, pass
// over both bitmaps, threshold) and the one pass by variant.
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

#include "split/pixel_pass_variants.h"
#include "split/text_layer.h"
#include "split/two_pass.h"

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

// The one pass with a given variant, as text_layer_in_one_pass makes it.
FIBITMAP *one_pass(brellum::pixel_pass::SplitFunction split, FIBITMAP *page) {
  const unsigned width = FreeImage_GetWidth(page), height = FreeImage_GetHeight(page);
  FIBITMAP *text = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 1);
  const brellum::RowRule rule = brellum::row_rule(page);
  for (unsigned y = 0; y < height; ++y)
    split(FreeImage_GetScanLine(page, static_cast<int>(y)),
          FreeImage_GetScanLine(text, static_cast<int>(y)), width, rule);
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fputs("usage: bench_steps PAGE TEXT PICTURE REPETITIONS\n", stderr);
    return 2;
  }
  const int repetitions = std::max(1, std::atoi(argv[4]));
  std::map<std::string, std::vector<double>> times;
  const std::vector<std::string> order{"load", "one pass", "save text", "save picture",
                                       "former: clone + pass + threshold"};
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
    brellum::TextLayer text = brellum::text_layer_in_one_pass(page);
    lap("one pass");
    FreeImage_Save(FIF_TIFF, text.bitmap.get(), argv[2], TIFF_CCITTFAX4);
    text.bitmap.reset();
    lap("save text");
    FreeImage_Save(FIF_TIFF, page, argv[3], TIFF_DEFAULT);
    lap("save picture");
    FreeImage_Unload(page);

    page = FreeImage_Load(FIF_TIFF, argv[1], TIFF_DEFAULT);
    t = cpu_ms();
    text = brellum::text_layer_in_two_passes(page);
    lap("former: clone + pass + threshold");
    text.bitmap.reset();
    FreeImage_Unload(page);
  }
  // The one pass by variant, on fresh copies of the page as loaded.
  FIBITMAP *original = FreeImage_Load(FIF_TIFF, argv[1], TIFF_DEFAULT);
  for (int r = 0; r < repetitions; ++r)
    for (const auto &variant : brellum::pixel_pass::variants()) {
      FIBITMAP *page = FreeImage_Clone(original);
      const double t = cpu_ms();
      FIBITMAP *text = one_pass(variant.split, page);
      times[std::string("pass ") + variant.name].push_back(cpu_ms() - t);
      FreeImage_Unload(text);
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
