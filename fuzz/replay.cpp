// Feeds files (or every file of folders) to the fuzzing entry point, so that
// the seeds and every reproducer run as ordinary tests in any build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {
// The whole file is read in binary; a file that cannot be opened gives zero bytes and is fed as an
// empty input.
void replay(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
  // The return value is ignored: the targets report a failed check by aborting, so returning
  // counts as passing.
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: fuzz_replay FILE_OR_FOLDER...\n", stderr);
    return 2;
  }
  unsigned count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    // A folder contributes only its own regular files, without going into subfolders.
    if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto &entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      // directory_iterator gives no fixed order, so sorting makes the replay order the same on
      // every run.
      std::sort(files.begin(), files.end());
      for (const auto &file : files) replay(file), ++count;
    } else {
      replay(arg);
      ++count;
    }
  }
  // Reached when every argument was a folder without regular files; an empty run is treated as an
  // error rather than a pass.
  if (count == 0) {
    std::fputs("replay: no inputs\n", stderr);
    return 1;
  }
  std::fprintf(stderr, "replay: %u inputs ended normally\n", count);
  return 0;
}
