// Splits pages in this process (the core, no walls) and in the walled helper
// (as the program does), and compares the two reports field by field and the
// layer files byte for byte: nothing a page legitimately needs trips the
// helper's walls or limits, and nothing is lost on the way back.
//
//   same_walled HELPER FILE|FOLDER...                 exit 0 when all agree
//   same_walled HELPER --skip-missing FOLDER...       exit 77 when a folder is absent

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runner.h"
#include "split/split_layers.h"
#include "support/page_runs.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string describe(const brellum::SplitReport &r) {
  const auto layer = [](const brellum::LayerOutcome &l) {
    return std::string(l.written ? "written" : "not written") +
           (l.reason.empty() ? "" : " (" + l.reason + ")") +
           (l.error_number != 0 ? " errno " + std::to_string(l.error_number) : "");
  };
  return "outcome " + std::to_string(static_cast<int>(r.outcome)) + ", reason \"" + r.reason +
         "\", errno " + std::to_string(r.error_number) + ", depth " + std::to_string(r.depth) +
         ", further pages " + std::to_string(r.pages_left_out) + ", text " + layer(r.text) +
         ", picture " + layer(r.picture);
}

// "" when both splits agree, else how they differ.
std::string compare(const std::string &helper, const fs::path &page, const fs::path &work) {
  const fs::path inside = work / "in-process", walled = work / "walled";
  for (const fs::path &dir : {inside, walled}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  const brellum::SplitReport a = brellum::split_layers(page.c_str(), (inside / "txt.tif").c_str(),
                                                       (inside / "pic.tif").c_str());
  const brellum::SplitReport b = walls::split_walled(page.c_str(), (walled / "txt.tif").c_str(),
                                                     (walled / "pic.tif").c_str(), helper);
  const std::string left = describe(a), right = describe(b);
  if (left != right)
    return "reports differ:\n    in process: " + left + "\n    walled:     " + right;
  for (const char *name : {"txt.tif", "pic.tif"})
    if (contents(inside / name) != contents(walled / name))
      return std::string("layers differ: ") + name;
  return {};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs("usage: same_walled HELPER [--skip-missing] FILE|FOLDER...\n", stderr);
    return 2;
  }
  const std::string helper = argv[1];
  std::vector<fs::path> pages;
  const int status = page_runs::collect("same_walled", {argv + 2, argv + argc}, pages);
  if (status >= 0) return status;
  const std::vector<std::string> results = page_runs::compare_all<std::string>(
      "same_walled", pages, [&](const fs::path &page, const fs::path &scratch) {
        return compare(helper, page, scratch);
      });

  std::size_t differ = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (results[i].empty()) continue;
    ++differ;
    std::printf("DIFFER: %s: %s\n", pages[i].c_str(), results[i].c_str());
  }
  std::printf("%zu pages: %zu split alike in process and walled, %zu differ\n", pages.size(),
              pages.size() - differ, differ);
  return differ == 0 ? 0 : 1;
}
