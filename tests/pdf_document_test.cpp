// The PDF writer's C++ call, as another front end uses it: each page's fate
// as a result, and the pages' work done elsewhere, its pixels passed as bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "make_document.h"
#include "pixels_wire.h"
#include "process.h"
#include "read/page_source.h"
#include "tiff_file.h"

using namespace fixture;

namespace {

Image page(std::uint32_t width, std::uint16_t samples) {
  Image image = make(width, 20, samples, [](std::uint32_t x, std::uint32_t y, std::uint16_t) {
    return static_cast<std::uint8_t>((x + y) % 7 == 0 ? 0 : 90 + (x * 5) % 150);
  });
  image.x_resolution = image.y_resolution = 150;
  return image;
}

}  // namespace

TEST(MakeDocument, FailuresComeBackAsResults) {
  TempDir dir;
  write(dir / "good.tif", page(30, 3));
  Image deep = page(20, 1);
  deep.bits_per_sample = 16;
  deep.rows.resize(deep.row_bytes() * deep.height, 0x40);
  write(dir / "two.tif", std::vector<Image>{page(24, 1), deep});
  brellum::pdf::DocumentOptions options;
  const std::vector<std::string> files = {dir / "good.tif", dir / "two.tif", dir / "missing.tif"};

  const brellum::pdf::DocumentReport report =
      brellum::pdf::make_document(files, (dir / "doc.pdf").c_str(), options);
  EXPECT_FALSE(report.written);
  EXPECT_FALSE(report.ok());
  EXPECT_FALSE(exists(dir / "doc.pdf"));
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[0].file, dir / "two.tif");
  EXPECT_EQ(report.failures[0].page, 2u);
  EXPECT_EQ(report.failures[0].result.report.outcome, brellum::PageOutcome::left_alone);
  EXPECT_EQ(report.failures[0].result.report.depth, 16u);
  EXPECT_EQ(report.failures[1].file, dir / "missing.tif");
  EXPECT_EQ(report.failures[1].page, 1u);
  EXPECT_EQ(report.failures[1].result.report.outcome, brellum::PageOutcome::unreadable);
  EXPECT_EQ(report.failures[1].what, "cannot read: No such file or directory");

  options.skip_bad_pages = true;
  const brellum::pdf::DocumentReport skipped =
      brellum::pdf::make_document(files, (dir / "doc.pdf").c_str(), options);
  EXPECT_TRUE(skipped.written);
  EXPECT_EQ(skipped.pages, 2u);
  EXPECT_EQ(skipped.failures.size(), 2u);
  EXPECT_FALSE(skipped.ok());
}

// The bytes of a string, as parse_pixels reads them.
class StringInput : public brellum::pdf::PartsInput {
 public:
  explicit StringInput(const std::string &bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t at, char *to, std::size_t n) const override {
    std::memcpy(to, bytes_.data() + at, n);
    return true;
  }

 private:
  const std::string &bytes_;
};

// Work done as the walled helper does it, the page's pixels through bytes
// and back and coded here: the same document, byte for byte, with either
// kind of mask, and every page handed to it once.
TEST(MakeDocument, PagesWorkedElsewhereMakeTheSameDocument) {
  TempDir dir;
  write(dir / "two.tif", std::vector<Image>{page(30, 3), page(26, 1)});
  write(dir / "one.tif", page(40, 3));
  const std::vector<std::string> files = {dir / "two.tif", dir / "one.tif"};
  for (const auto mask : {brellum::pdf::MaskCoding::jbig2, brellum::pdf::MaskCoding::g4}) {
    const std::string name = mask == brellum::pdf::MaskCoding::g4 ? "g4" : "jbig2";
    brellum::pdf::DocumentOptions options;
    options.page.text_colour = true;
    options.page.mask = mask;
    ASSERT_TRUE(
        brellum::pdf::make_document(files, (dir / (name + "-direct.pdf")).c_str(), options).ok());

    std::atomic<int> calls{0};
    const brellum::pdf::PageWork elsewhere = [&](const std::string &file, unsigned index,
                                                 const brellum::pdf::PageOptions &page_options) {
      ++calls;
      const brellum::PageSource source(file.c_str());
      brellum::pdf::PagePixels made = brellum::pdf::page_pixels(source, index, page_options);
      std::string bytes = brellum::pdf::pixels_head(made);
      for (const std::vector<std::uint8_t> *array :
           {&made.mask, &made.colour_mask, &made.picture, &made.text_colour})
        bytes.append(array->begin(), array->end());
      brellum::pdf::PagePixels pixels;
      std::string error;
      if (!brellum::pdf::parse_pixels(StringInput(bytes), page_options, {}, pixels, error))
        throw std::runtime_error(error);
      return brellum::pdf::encode_pixels(pixels, page_options);
    };
    options.jobs = 3;
    const brellum::pdf::DocumentReport report = brellum::pdf::make_document(
        files, (dir / (name + "-piped.pdf")).c_str(), options, elsewhere);
    EXPECT_TRUE(report.ok()) << name;
    EXPECT_EQ(report.pages, 3u) << name;
    EXPECT_EQ(calls.load(), 3) << name;
    EXPECT_EQ(file_bytes(dir / (name + "-piped.pdf")), file_bytes(dir / (name + "-direct.pdf")))
        << name;
  }
  EXPECT_NE(file_bytes(dir / "g4-direct.pdf"), file_bytes(dir / "jbig2-direct.pdf"));
}
