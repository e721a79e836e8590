// The most bytes the program believes a layer or a document's image may take
// holds for what our own encoders make of the worst pixels we can think of:
// noise, checkerboards, stairs that need the longest vertical codes, single
// columns. A bound below what an honest helper writes would refuse real pages.
#include "save/coded_size.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "read/page_source.h"
#include "split/split_layers.h"
#include "tiff_file.h"

using namespace fixture;

namespace {

// Text where the pattern says so: black, as a zero byte is.
struct Pattern {
  const char *name;
  std::function<bool(std::uint32_t x, std::uint32_t y)> text;
};

std::vector<Pattern> patterns() {
  return {
      {"noise",
       [](std::uint32_t x, std::uint32_t y) { return ((x * 2654435761u) ^ (y * 40503u)) % 7 < 3; }},
      {"checkerboard", [](std::uint32_t x, std::uint32_t y) { return (x + y) % 2 == 0; }},
      // Each row's changes three pixels off the last row's: vertical codes of 7 bits.
      {"stairs", [](std::uint32_t x, std::uint32_t y) { return (x + 3 * y) % 7 == 0; }},
      {"columns", [](std::uint32_t x, std::uint32_t) { return x % 2 == 0; }},
      {"lone pixels", [](std::uint32_t x, std::uint32_t y) { return x % 5 == 0 && y % 3 == 0; }},
  };
}

std::uint64_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

TEST(CodedSize, LayersOfTheWorstPixelsStayWithinTheirBounds) {
  const TempDir dir;
  std::mt19937 random(7);
  struct Size {
    std::uint32_t width, height;
  } sizes[] = {{1, 300}, {3, 100}, {17, 40}, {640, 20}, {5000, 3}};
  for (const Pattern &pattern : patterns())
    for (const Size size : sizes)
      for (const std::uint16_t samples : {std::uint16_t{1}, std::uint16_t{3}}) {
        SCOPED_TRACE(std::string(pattern.name) + " " + std::to_string(size.width) + " x " +
                     std::to_string(size.height) + " x " + std::to_string(samples));
        // Picture pixels are noise that LZW cannot shorten.
        Image page = make(
            size.width, size.height, samples, [&](std::uint32_t x, std::uint32_t y, std::uint16_t) {
              return pattern.text(x, y) ? std::uint8_t{0}
                                        : static_cast<std::uint8_t>(1 + random() % 255);
            });
        write(dir / "page.tif", page);
        const int text = open((dir / "text.tif").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        const int picture = open((dir / "picture.tif").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(text, 0);
        ASSERT_GE(picture, 0);
        const brellum::PageSource source((dir / "page.tif").c_str());
        brellum::LayerSizes written;
        const brellum::SplitReport report =
            brellum::split_layers_into(source, text, picture, written);
        close(text);
        close(picture);
        ASSERT_EQ(report.outcome, brellum::PageOutcome::split) << report.reason;
        ASSERT_TRUE(report.text.written && report.picture.written);
        EXPECT_EQ(written.width, size.width);
        EXPECT_EQ(written.height, size.height);
        EXPECT_LE(written.text, brellum::text_layer_most_bytes(size.width, size.height));
        EXPECT_LE(written.picture,
                  brellum::picture_layer_most_bytes(size.width, size.height, samples,
                                                    file_size(dir / "page.tif")));
      }
}
