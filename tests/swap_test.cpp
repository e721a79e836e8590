// The page is opened once and read only through that opening: a file renamed
// over its path meanwhile changes nothing. The opening functions of the C
// library are interposed here, so that the rename happens right after the
// page's first opening, whichever function makes it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "layers.h"
#include "process.h"
#include "read/page_source.h"
#include "split/split_layers.h"

using namespace fixture;

namespace {

// The page being watched, what is renamed over it after its first opening,
// and how often it was opened. The tests run on one thread.
std::string watched;
std::string swap_in;
int openings = 0;

void opened(const char *path) {
  if (watched.empty() || path == nullptr || watched != path) return;
  if (++openings == 1 && std::rename(swap_in.c_str(), watched.c_str()) != 0)
    ADD_FAILURE() << "cannot rename " << swap_in << " over " << watched;
}

template <typename Function>
Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Open = int (*)(const char *, int, ...);
using Fopen = FILE *(*)(const char *, const char *);

int open_with(Open real, const char *path, int flags, va_list ap) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
  const int descriptor = real(path, flags, mode);
  opened(path);
  return descriptor;
}

FILE *fopen_with(Fopen real, const char *path, const char *mode) {
  FILE *file = real(path, mode);
  opened(path);
  return file;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  static const Open real = next<Open>("open");
  va_list ap;
  va_start(ap, flags);
  const int descriptor = open_with(real, path, flags, ap);
  va_end(ap);
  return descriptor;
}

int open64(const char *path, int flags, ...) {
  static const Open real = next<Open>("open64");
  va_list ap;
  va_start(ap, flags);
  const int descriptor = open_with(real, path, flags, ap);
  va_end(ap);
  return descriptor;
}

FILE *fopen(const char *path, const char *mode) {
  static const Fopen real = next<Fopen>("fopen");
  return fopen_with(real, path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  static const Fopen real = next<Fopen>("fopen64");
  return fopen_with(real, path, mode);
}

}  // extern "C"

TEST(OneOpening, AFileRenamedOverThePageChangesNothing) {
  const Image page = make(12, 5, 3, [](auto x, auto y, auto s) {
    return static_cast<std::uint8_t>((x * 7 + y * 13 + s) % 5 == 0 ? 0 : 40 + x * 9 + y);
  });
  const Image other = make(30, 20, 1, [](auto x, auto, auto) {
    return static_cast<std::uint8_t>(x % 2 == 0 ? 0 : 200);
  });
  // Another page would be split in its place; a FIFO (nobody writes to it)
  // would block a second opening for ever.
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO renamed over the page" : "another page renamed over the page");
    const TempDir dir;
    write(dir / "page.tif", page);
    swap_in = dir / "other";
    if (fifo)
      ASSERT_EQ(mkfifo(swap_in.c_str(), 0600), 0);
    else
      write(swap_in, other);
    watched = dir / "page.tif";
    openings = 0;
    const auto report = brellum::split_layers(watched.c_str(), (dir / "txt.tif").c_str(),
                                              (dir / "pic.tif").c_str());
    watched.clear();
    EXPECT_EQ(openings, 1);
    ASSERT_EQ(report.outcome, brellum::PageOutcome::split) << report.reason;
    EXPECT_EQ(check_text_layer(page, dir / "txt.tif"), "");
    EXPECT_EQ(check_picture_layer(page, dir / "pic.tif"), "");
  }
}

TEST(OneOpening, APageOpenedByItsCallerNeedsNoPathAfterwards) {
  // As for a caller that opens the page, then gives up the right to open
  // paths, then splits it.
  const Image page = make(9, 4, 1, [](auto x, auto y, auto) {
    return static_cast<std::uint8_t>((x + y) % 3 == 0 ? 0 : 90 + 10 * x);
  });
  const TempDir dir;
  write(dir / "page.tif", page);
  const brellum::PageSource opened_page((dir / "page.tif").c_str());
  ASSERT_EQ(std::remove((dir / "page.tif").c_str()), 0);
  const auto report =
      brellum::split_layers(opened_page, (dir / "txt.tif").c_str(), (dir / "pic.tif").c_str());
  ASSERT_EQ(report.outcome, brellum::PageOutcome::split) << report.reason;
  EXPECT_EQ(check_text_layer(page, dir / "txt.tif"), "");
  EXPECT_EQ(check_picture_layer(page, dir / "pic.tif"), "");

  const brellum::PageSource missing((dir / "page.tif").c_str());
  const auto refused =
      brellum::split_layers(missing, (dir / "t.tif").c_str(), (dir / "p.tif").c_str());
  EXPECT_EQ(refused.outcome, brellum::PageOutcome::unreadable);
  EXPECT_EQ(refused.reason, "No such file or directory");
}
