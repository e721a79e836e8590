// Runs the whole pass on arbitrary bytes given as the page, and checks that
// it leaves exactly the files its report names: no debris, no layer it did
// not report.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "split/split_layers.h"

namespace {

const std::string &scratch() {
  // The folder is made once per process and removed at exit; rmdir removes only an empty folder,
  // so each input must clear its files.
  static const std::string dir = [] {
    // The fuzzer runs one input at a time on one thread.
    const char *tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brellum-fuzz-XXXXXX";
    // Without a scratch folder no input can be checked, so the run stops at once.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { rmdir(dir.c_str()); });
    return pattern;
  }();
  return dir;
}

void fail(const char *what) {
  std::fprintf(stderr, "fuzz_split: %s\n", what);
  std::abort();
}

std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) fail("scratch folder vanished");
  while (const dirent *e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe): one thread
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string &dir = scratch();
  const std::string page = dir + "/page.tif";
  const std::string text = dir + "/text.tif";
  const std::string picture = dir + "/picture.tif";
  {
    // The fuzz bytes are written as they are to page.tif; the loop resumes after a short write,
    // and a failed or zero write stops the run.
    const int fd = open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write the page");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) fail("cannot write the page");
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }

  const brellum::SplitReport report =
      brellum::split_layers(page.c_str(), text.c_str(), picture.c_str());

  // The page file is always expected; each layer is expected only if the report says it was
  // written.
  std::set<std::string> expected{"page.tif"};
  if (report.text.written) expected.insert("text.tif");
  if (report.picture.written) expected.insert("picture.tif");
  // A page that was not split must report no written layer.
  if (report.outcome != brellum::PageOutcome::split && expected.size() != 1)
    fail("a layer was reported for a page that was not split");
  // Exact equality catches both a reported layer that is missing and any extra file, such as a
  // leftover temporary.
  if (entries(dir) != expected) fail("the files left do not match the report");
  // Removing every expected file, the page included, leaves the folder empty for the next input
  // and for the rmdir at exit.
  for (const std::string &name : expected) {
    std::string path = dir;
    path += '/';
    path += name;
    unlink(path.c_str());
  }
  return 0;
}
