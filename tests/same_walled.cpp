// Splits pages in this process (the core, no walls) and in the walled helper
// (as the program does), and compares the two reports field by field and the
// layer files byte for byte: nothing a page legitimately needs trips the
// helper's walls or limits, and nothing is lost on the way back.
//
//   same_walled HELPER FILE|FOLDER...                 exit 0 when all agree
//   same_walled HELPER --skip-missing FOLDER...       exit 77 when a folder is absent
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "split_layers.h"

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
  bool skip_missing = false;
  std::vector<fs::path> pages;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip-missing") == 0) {
      skip_missing = true;
      continue;
    }
    const fs::path path = argv[i];
    if (fs::is_directory(path)) {
      for (const auto &entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) pages.push_back(entry.path());
    } else if (fs::exists(path)) {
      pages.push_back(path);
    } else if (skip_missing) {
      std::printf("SKIPPED: %s is absent\n", path.c_str());
      return 77;
    } else {
      std::fprintf(stderr, "same_walled: %s: no such file\n", path.c_str());
      return 2;
    }
  }
  std::sort(pages.begin(), pages.end());

  const fs::path work =
      fs::temp_directory_path() / ("same_walled." + std::to_string(static_cast<long>(getpid())));
  std::vector<std::string> results(pages.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&](unsigned id) {
    for (std::size_t i; (i = next++) < pages.size();)
      results[i] = compare(helper, pages[i], work / std::to_string(id));
  };
  std::vector<std::thread> threads;
  const unsigned count = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
  for (unsigned id = 0; id < count; ++id) threads.emplace_back(worker, id);
  for (auto &t : threads) t.join();
  fs::remove_all(work);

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
