// Splits pages with the one pass and with the former split (copy, pass over
// both bitmaps, FreeImage's threshold) and compares the written layer files
// byte for byte. 8-bit pages whose palette entry 255 is not the lightest, or
// is dark, are split differently on purpose (white means white): they are
// listed, not failed.
//
//   same_layers FILE|FOLDER...    exit 0 when every other page is identical
//   same_layers --skip-missing FOLDER...   exit 77 when a folder is absent
#include <FreeImage.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "read/page_file.h"
#include "split/split_layers.h"
#include "split/two_pass.h"
#include "support/page_runs.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the palette rule changes this page's layers.
bool palette_rule_applies(const fs::path &page) {
  const brellum::PageSource source(page.c_str());
  std::string refusal;
  const brellum::Bitmap bitmap(brellum::load_page(source, refusal));
  if (!bitmap || FreeImage_GetBPP(bitmap.get()) != 8) return false;
  const brellum::RowRule rule = brellum::row_rule(bitmap.get());
  return rule.white != 255 || brellum::value_greys(bitmap.get())[255] < brellum::dark_below;
}

enum class Verdict { same, changed_by_palette, differ, left_alone };

struct Result {
  fs::path page;
  Verdict verdict;
  std::string detail;
};

Result compare(const fs::path &page, const fs::path &work) {
  const fs::path one = work / "one", two = work / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  for (const fs::path &dir : {one, two})
    for (const char *name : {"txt.tif", "pic.tif"}) fs::remove(dir / name);
  const brellum::SplitReport a =
      brellum::split_layers(page.c_str(), (one / "txt.tif").c_str(), (one / "pic.tif").c_str());
  const brellum::SplitReport b = brellum::split_layers_in_two_passes(
      page.c_str(), (two / "txt.tif").c_str(), (two / "pic.tif").c_str());
  if (a.outcome != b.outcome || a.text.written != b.text.written ||
      a.picture.written != b.picture.written)
    return {page, Verdict::differ, "outcomes differ: " + a.reason + " / " + b.reason};
  if (a.outcome != brellum::PageOutcome::split) return {page, Verdict::left_alone, ""};
  std::string differing;
  for (const char *name : {"txt.tif", "pic.tif"})
    if (contents(one / name) != contents(two / name)) differing += std::string(" ") + name;
  if (differing.empty()) return {page, Verdict::same, ""};
  if (palette_rule_applies(page)) return {page, Verdict::changed_by_palette, differing};
  return {page, Verdict::differ, "layers differ:" + differing};
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<fs::path> pages;
  const int status = page_runs::collect("same_layers", {argv + 1, argv + argc}, pages);
  if (status >= 0) return status;
  const std::vector<Result> results = page_runs::compare_all<Result>(
      "same_layers", pages,
      [&](const fs::path &page, const fs::path &scratch) { return compare(page, scratch); });

  std::size_t same = 0, changed = 0, differ = 0, left = 0;
  for (const Result &r : results) {
    switch (r.verdict) {
      case Verdict::same:
        ++same;
        break;
      case Verdict::left_alone:
        ++left;
        break;
      case Verdict::changed_by_palette:
        ++changed;
        std::printf("white means white:%s of %s\n", r.detail.c_str(), r.page.c_str());
        break;
      case Verdict::differ:
        ++differ;
        std::printf("DIFFER: %s: %s\n", r.page.c_str(), r.detail.c_str());
        break;
    }
  }
  std::printf(
      "%zu pages: %zu split to identical layers, %zu changed by the palette rule, %zu not split "
      "by either, %zu differ\n",
      pages.size(), same, changed, left, differ);
  return differ == 0 ? 0 : 1;
}
