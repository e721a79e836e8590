// The PDF writer's C++ call, as another front end uses it: each page's fate
// as a result, and the pages' work done elsewhere, its pixels passed as bytes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "make_document.h"
#include "page_box.h"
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
  deep.bits_per_sample = 4;  // a depth no document takes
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
  EXPECT_EQ(report.failures[0].result.report.depth, 4u);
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

// A page's box in the document: its pixels at its resolution, within the
// 3 to 14,400 units a side readers draw, whatever the page claims.
TEST(PageBox, OddSizesFitWhatReadersDrawOrAreRefused) {
  struct Case {
    const char *name;
    std::uint32_t width, height;
    double x_dpi, y_dpi;
    double box_width, box_height, unit;  // unit 0: refused, with `reason`
    const char *reason;
  };
  const Case cases[] = {
      {"A4 at 300 dpi", 2480, 3508, 300, 300, 595.2, 841.92, 1, ""},
      {"200 x 100 dpi", 200, 100, 200, 100, 72, 72, 1, ""},
      // Too small to draw: drawn larger, its sides 3 units at the least.
      {"one pixel", 1, 1, 300, 300, 3, 3, 1, ""},
      {"a line of 997", 1, 997, 300, 300, 3, 2991, 1, ""},
      // Past 200 inches: in larger units.
      {"65,535 wide at 300 dpi", 65535, 100, 300, 300, 14400, 14400 * 100 / 65535.0,
       65535 * 72 / 300.0 / 14400, ""},
      {"2,000 inches", 144000, 100, 72, 72, 14400, 10, 10, ""},
      {"sides 21,845 times apart", 3, 65535, 300, 300, 0, 0, 0,
       "a page of 3 x 65535 pixels at 300 x 300 dpi is 0.01 x 218.4 inches: its sides are more "
       "than 4800 times apart, more than a document's page may be"},
      {"past 2,000 inches", 100, 100, 0.01, 0.01, 0, 0, 0,
       "a page of 100 x 100 pixels at 0.01 x 0.01 dpi is 1e+04 x 1e+04 inches, more than the "
       "2000 inches a side a document's page may have"},
      {"a size past any number", 100, 100, 1e-308, 300, 0, 0, 0,
       "a page of 100 x 100 pixels at 1e-308 x 300 dpi has no size"},
      {"no resolution", 100, 100, 0, 300, 0, 0, 0,
       "a page of 100 x 100 pixels at 0 x 300 dpi has no size"},
      {"not a number", 100, 100, std::nan(""), 300, 0, 0, 0,
       "a page of 100 x 100 pixels at nan x 300 dpi has no size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    brellum::pdf::PageParts parts;
    parts.width = c.width;
    parts.height = c.height;
    parts.x_resolution = c.x_dpi;
    parts.y_resolution = c.y_dpi;
    brellum::pdf::PageBox box;
    std::string why;
    const bool fits = brellum::pdf::page_box(parts, box, why);
    EXPECT_EQ(fits, c.unit != 0) << why;
    EXPECT_EQ(why, c.reason);
    if (!fits) continue;
    EXPECT_NEAR(box.width, c.box_width, 1e-6);
    EXPECT_NEAR(box.height, c.box_height, 1e-6);
    EXPECT_NEAR(box.unit, c.unit, 1e-9);
    EXPECT_LE(std::max(box.width, box.height), brellum::pdf::most_side_units);
    EXPECT_GE(std::min(box.width, box.height), brellum::pdf::least_side_units - 1e-9);
  }
}

// A page of no size a document's page can have is refused with the reason,
// and the others are written.
TEST(MakeDocument, APageOfNoSizeIsRefusedWithItsReason) {
  TempDir dir;
  const auto work = [](const std::string &, unsigned index, const brellum::pdf::PageOptions &) {
    brellum::pdf::PageResult result;
    result.report.outcome = brellum::PageOutcome::split;
    result.report.depth = 8;
    result.report.text.written = result.report.picture.written = true;
    result.pages_in_file = 2;
    result.parts.width = result.parts.height = 100;
    result.parts.x_resolution = index == 0 ? 1e-308 : 100;
    result.parts.y_resolution = 100;
    return result;
  };
  brellum::pdf::DocumentOptions options;
  options.skip_bad_pages = true;
  const auto report =
      brellum::pdf::make_document({"page.tif"}, (dir / "doc.pdf").c_str(), options, work);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].page, 1u);
  EXPECT_EQ(report.failures[0].what,
            "cannot be a document's page: a page of 100 x 100 pixels at 1e-308 x 100 dpi has no "
            "size");
  EXPECT_TRUE(report.written);
  EXPECT_EQ(report.pages, 1u);
}

// Pages are counted by their file's first page, and nothing is held for a
// page until it is started: a first page that claims a million pages costs
// no memory before the second is under way (a queue entry and a result for
// each page, taken up front, came to hundreds of megabytes).
TEST(MakeDocument, NothingIsHeldForPagesNotStarted) {
  TempDir dir;
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  {
    // A sanitizer's allocator keeps no such counts: nothing to measure with.
    const std::size_t empty = in_use();
    void *volatile held = std::malloc(std::size_t{1} << 20);
    const bool counted = in_use() > empty;
    std::free(held);
    if (!counted) GTEST_SKIP() << "the allocator counts nothing (a sanitizer's)";
  }
  const std::size_t before = in_use();
  std::size_t during = 0;
  const auto work = [&](const std::string &, unsigned index, const brellum::pdf::PageOptions &) {
    brellum::pdf::PageResult result;
    result.report.reason = "not a page";
    result.pages_in_file = 1'000'000;
    if (index == 1) {
      during = in_use();
      throw std::runtime_error("enough");
    }
    return result;
  };
  brellum::pdf::DocumentOptions options;
  options.jobs = 1;
  EXPECT_THROW(brellum::pdf::make_document({"page.tif"}, (dir / "doc.pdf").c_str(), options, work),
               std::runtime_error);
  ASSERT_NE(during, 0u);
  EXPECT_LT(during, before + (std::size_t{16} << 20))
      << "bytes in use: " << before << " before, " << during << " with a second page started";
}
