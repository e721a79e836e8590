// The exported `layer` as a host program calls it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "brellum.h"
#include "layers.h"
#include "process.h"

using namespace fixture;

namespace {

// Builds a small page with `samples` channels per pixel; the width is 37 plus the seed modulo 5
// (seed 2 gives 39), so pages from different seeds differ in size. About one sample in five is 0
// and the rest are random bytes, drawn from a generator seeded the same way each time.
Image page_of(std::uint16_t samples, unsigned seed) {
  std::mt19937 random(seed);
  return make(37 + seed % 5, 21, samples, [&](auto, auto, auto) {
    return static_cast<std::uint8_t>(random() % 5 == 0 ? 0 : random() % 256);
  });
}

// Passes the three paths as C strings. The strings live until `layer` returns.
void call(const std::string &source, const std::string &text, const std::string &picture) {
  layer(source.c_str(), text.c_str(), picture.c_str());
}

}  // namespace

TEST(Layer, TargetsInOtherDirectories) {
  TempDir a, b, c;
  const Image page = page_of(1, 1);
  write(a / "page.tif", page);
  call(a / "page.tif", b / "text.tif", c / "picture.tif");
  EXPECT_EQ(check_text_layer(page, b / "text.tif"), "");
  EXPECT_EQ(check_picture_layer(page, c / "picture.tif"), "");
  // The source's directory must still hold only the page: nothing is left beside the source.
  EXPECT_EQ(a.entries(), std::vector<std::string>{"page.tif"});
}

TEST(Layer, SameTargetTwiceKeepsThePictureLayer) {
  TempDir dir;
  const Image page = page_of(3, 2);
  write(dir / "page.tif", page);
  call(dir / "page.tif", dir / "both.tif", dir / "both.tif");
  // When both targets name one file, the file that remains must hold the picture layer.
  EXPECT_EQ(check_picture_layer(page, dir / "both.tif"), "");
}

TEST(Layer, SourceAsPictureTargetIsReplacedByItsPictureLayer) {
  TempDir dir;
  const Image page = page_of(3, 3);
  write(dir / "page.tif", page);
  // The source is also the picture target. The text layer must still come from the original page,
  // so the source has to be read before it is replaced.
  call(dir / "page.tif", dir / "text.tif", dir / "page.tif");
  EXPECT_EQ(check_text_layer(page, dir / "text.tif"), "");
  EXPECT_EQ(check_picture_layer(page, dir / "page.tif"), "");
}

TEST(Layer, OtherDepthsAndNullPointersWriteNothing) {
  TempDir dir;
  // Four samples with one marked extra is a depth that is not split, so no target file may appear.
  Image rgba = page_of(4, 4);
  rgba.extra_samples = 1;
  write(dir / "page.tif", rgba);
  call(dir / "page.tif", dir / "t.tif", dir / "p.tif");
  const std::string page = dir / "page.tif", target = dir / "t.tif";
  layer(nullptr, target.c_str(), target.c_str());
  layer(page.c_str(), nullptr, target.c_str());
  layer(page.c_str(), target.c_str(), nullptr);
  // After the unsplittable page and the three calls with a null argument, the directory must still
  // hold only the page.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"page.tif"});
}

TEST(Layer, ManyCallsInARowDependOnlyOnTheirArguments) {
  TempDir dir;
  std::vector<Image> pages;
  for (unsigned i = 0; i < 6; ++i) {
    pages.push_back(page_of(i % 2 == 0 ? 1 : 3, 10 + i));
    write(dir / ("p" + std::to_string(i) + ".tif"), pages.back());
  }
  write(dir / "bad.tif", std::vector<Image>{});  // an empty file in the middle of the run
  for (unsigned i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    call(dir / ("p" + n + ".tif"), dir / ("t" + n + ".tif"), dir / ("q" + n + ".tif"));
    // A failing call after every good one: what a good call writes must not depend on the failure
    // before it, and the empty source must never produce a text target.
    call(dir / "bad.tif", dir / "tb.tif", dir / "qb.tif");
  }
  for (unsigned i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(check_text_layer(pages[i], dir / ("t" + n + ".tif")), "") << i;
    EXPECT_EQ(check_picture_layer(pages[i], dir / ("q" + n + ".tif")), "") << i;
  }
  EXPECT_FALSE(exists(dir / "tb.tif"));
}

TEST(Layer, ConcurrentCallsGiveTheBytesOfSerialCalls) {
  constexpr unsigned count = 8;
  TempDir serial, parallel;
  for (unsigned i = 0; i < count; ++i) {
    const Image page = page_of(i % 2 == 0 ? 1 : 3, 20 + i);
    write(serial / ("p" + std::to_string(i) + ".tif"), page);
    write(parallel / ("p" + std::to_string(i) + ".tif"), page);
  }
  auto split = [](const TempDir &dir, unsigned i) {
    const std::string n = std::to_string(i);
    // Five rounds into the same targets, so every round after the first replaces files written by
    // the round before.
    for (int round = 0; round < 5; ++round)
      call(dir / ("p" + n + ".tif"), dir / ("t" + n + ".tif"), dir / ("q" + n + ".tif"));
  };
  for (unsigned i = 0; i < count; ++i) split(serial, i);
  std::vector<std::thread> threads;
  // `std::cref` hands each thread a reference to the one `parallel` directory rather than a copy
  // of it.
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(split, std::cref(parallel), i);
  for (auto &t : threads) t.join();
  for (unsigned i = 0; i < count; ++i)
    for (const char *layer_name : {"t", "q"}) {
      const std::string name = layer_name + std::to_string(i) + ".tif";
      EXPECT_EQ(file_bytes(serial / name), file_bytes(parallel / name)) << name;
    }
}

namespace {
std::atomic<int> host_errors{0};
std::atomic<int> host_warnings{0};
// Each handler ignores its arguments and only counts that it was called.
void host_error(const char *, const char *, va_list) {
  ++host_errors;
}
void host_warning(const char *, const char *, va_list) {
  ++host_warnings;
}
}  // namespace

TEST(Layer, LeavesTheHostsDecoderHandlersInPlace) {
  TempDir dir;
  write(dir / "page.tif", page_of(3, 30));
  std::ofstream(dir / "junk.tif") << "II*\0junk";
  // The host's own handlers are installed, and the previous ones kept so they can be restored at
  // the end.
  const TIFFErrorHandler old_error = TIFFSetErrorHandler(host_error);
  const TIFFErrorHandler old_warning = TIFFSetWarningHandler(host_warning);
  host_errors = host_warnings = 0;

  // The host's own decoder messages keep reaching its handlers while passes
  // run on other threads; the passes' messages do not.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done) {
      call(dir / "page.tif", dir / "t.tif", dir / "p.tif");
      call(dir / "junk.tif", dir / "tj.tif", dir / "pj.tif");
    }
  });
  int raised = 0;
  // Raised on this thread while the worker's passes run, so a pass that swapped the handlers would
  // lose some of these 200.
  for (; raised < 200; ++raised) TIFFErrorExt(nullptr, "host", "message %d", raised);
  done = true;
  worker.join();
  // One more failing pass after the worker has stopped. Its messages must not reach the host's
  // handlers either, so the error count stays exactly `raised`.
  call(dir / "junk.tif", dir / "tj.tif", dir / "pj.tif");
  EXPECT_EQ(host_errors.load(), raised);
  EXPECT_EQ(host_warnings.load(), 0);

  // Setting a handler returns the one it replaces. Getting the host's back shows the passes left
  // them installed, and the originals are restored here too.
  EXPECT_EQ(TIFFSetErrorHandler(old_error), &host_error);
  EXPECT_EQ(TIFFSetWarningHandler(old_warning), &host_warning);
}
