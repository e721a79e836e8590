// For the tools that split every page they are given two ways and compare.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace page_runs {

namespace fs = std::filesystem;

// The pages named by `arguments`: files, and the regular files in folders
// and below them, sorted. -1 when all are there; else the exit status: 77
// (skipped, the reason as the last line) for an absent path after
// --skip-missing, 2 for one without.
inline int collect(const char *tool, const std::vector<const char *> &arguments,
                   std::vector<fs::path> &pages) {
  bool skip_missing = false;
  for (const char *argument : arguments) {
    if (std::strcmp(argument, "--skip-missing") == 0) {
      skip_missing = true;
      continue;
    }
    const fs::path path = argument;
    if (fs::is_directory(path)) {
      for (const auto &entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) pages.push_back(entry.path());
    } else if (fs::exists(path)) {
      pages.push_back(path);
    } else if (skip_missing) {
      std::printf("no pages to compare: %s is absent\n", path.c_str());
      return 77;
    } else {
      std::fprintf(stderr, "%s: %s: no such file\n", tool, path.c_str());
      return 2;
    }
  }
  std::sort(pages.begin(), pages.end());
  return -1;
}

// compare(page, scratch folder) of every page, on two threads where there
// are two processors, in the pages' order. The scratch folders go afterwards.
template <typename Result, typename Compare>
std::vector<Result> compare_all(const char *tool, const std::vector<fs::path> &pages,
                                const Compare &compare) {
  const fs::path work =
      fs::temp_directory_path() / (std::string(tool) + "." + std::to_string(getpid()));
  std::vector<Result> results(pages.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&](unsigned id) {
    for (std::size_t i; (i = next++) < pages.size();)
      results[i] = compare(pages[i], work / std::to_string(id));
  };
  std::vector<std::thread> threads;
  const unsigned count = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
  for (unsigned id = 0; id < count; ++id) threads.emplace_back(worker, id);
  for (auto &t : threads) t.join();
  fs::remove_all(work);
  return results;
}

}  // namespace page_runs
