/*
 * Decides whether the document may be written to the output path. First, an output that is the
 * same file as one of the pages (same device and inode, links followed by stat) is refused, even
 * when forcing. Unless forced, an existing file whose first bytes read as a TIFF, or a name with a
 * TIFF ending, is refused as forcible.
 */
#include "output_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "read/file_kind.h"

namespace brellum::pdf {

namespace {

bool tiff_name(const std::string &name) {
  // The last five characters, or the whole name when it is shorter, lower-cased so that ".TIF"
  // also matches.
  std::string tail = name.substr(name.size() - std::min<std::size_t>(name.size(), 5));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".tiff" || (tail.size() >= 4 && tail.compare(tail.size() - 4, 4, ".tif") == 0);
}

bool tiff_file(const std::string &path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; only a regular file is then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  unsigned char bytes[file_kind_bytes];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  // A failed read or an empty file counts as not a TIFF.
  return got > 0 && not_tiff_reason(bytes, static_cast<std::size_t>(got)).empty();
}

}  // namespace

Refusal output_refusal(const std::string &output, const std::vector<std::string> &files,
                       bool force) {
  struct stat target {};
  const bool there = ::stat(output.c_str(), &target) == 0;
  if (there) {
    for (const std::string &file : files) {
      struct stat page {};
      if (::stat(file.c_str(), &page) == 0 && page.st_dev == target.st_dev &&
          page.st_ino == target.st_ino)
        return {"is one of the pages: the document would replace it", false};
    }
  }
  if (force) return {};
  if (there && tiff_file(output)) return {"is a TIFF file: not written over by a PDF", true};
  if (tiff_name(output)) return {"has a TIFF name: a PDF is not written under it", true};
  return {};
}

}  // namespace brellum::pdf
