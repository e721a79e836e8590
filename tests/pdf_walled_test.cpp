// The PDF writer's page work in the walled helper: the same document as the
// work in this process, and a helper that dies or lies costs its page only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "layers.h"
#include "make_document.h"
#include "pdf_runner.h"
#include "pixels_wire.h"
#include "process.h"
#include "read/page_probe_types.h"
#include "render.h"
#include "report_wire.h"

using namespace fixture;
using brellum::pdf::DocumentOptions;
using brellum::pdf::PageOptions;
using brellum::pdf::PageResult;
using brellum::pdf::TextRule;

namespace {

std::string bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_of(const std::string &text, const std::string &word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

PageResult walled(const std::string &file, unsigned index, const PageOptions &options) {
  return walls::encode_page_walled(file, index, options, HELPER);
}

TEST(PdfWalled, SamplePageMakesTheSameDocumentAsInProcess) {
  const TempDir dir;
  struct Case {
    const char *name;
    PageOptions page;
  } cases[] = {
      {"defaults", {}},
      {"picture at 100 dpi, quality 85", {100, 85, false, 1}},
      {"ink below a grey level, black", {0, 30, false, 1, 128, true}},
      {"zero byte", {0, 50, false, 1, 0, false, TextRule::zero}},
      {"zero byte, text colour", {0, 50, true, 1, 0, false, TextRule::zero}},
      {"bytes below 128, text colour", {0, 30, true, 128, 0, false, TextRule::zero}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DocumentOptions options;
    options.page = c.page;
    const std::vector<std::string> files{SAMPLE_PAGE, SAMPLE_PAGE};
    const auto here = brellum::pdf::make_document(files, (dir / "here.pdf").c_str(), options);
    const auto there =
        brellum::pdf::make_document(files, (dir / "there.pdf").c_str(), options, walled);
    ASSERT_TRUE(here.ok()) << (here.failures.empty() ? "" : here.failures[0].what);
    ASSERT_TRUE(there.ok()) << (there.failures.empty() ? "" : there.failures[0].what);
    EXPECT_EQ(there.pages, 2u);
    const std::string document = bytes_of(dir / "there.pdf");
    EXPECT_GT(document.size(), 1000u);
    EXPECT_TRUE(document == bytes_of(dir / "here.pdf"));
  }
}

// The pages only a document takes, and what it keeps of a page beside its
// pixels (a bitonal page, 16-bit samples, the Orientation, a colour
// profile), cross from the helper as they are made here.
TEST(PdfWalled, ScannersPagesMakeTheSameDocumentAsInProcess) {
  const TempDir dir;
  Image bitonal = make(45, 30, 1, [](std::uint32_t x, std::uint32_t y, std::uint16_t) {
    return static_cast<std::uint8_t>((x / 3 + y) % 5 == 0 ? 0 : 255);
  });
  bitonal.bits_per_sample = 1;
  bitonal.photometric = 0;
  bitonal.compression = 4;
  std::vector<std::uint8_t> bits(bitonal.row_bytes() * bitonal.height, 0);
  for (std::uint32_t y = 0; y < bitonal.height; ++y)
    for (std::uint32_t x = 0; x < bitonal.width; ++x)
      if ((x / 3 + y) % 5 == 0) bits[y * bitonal.row_bytes() + x / 8] |= 0x80 >> (x % 8);
  bitonal.rows = bits;
  Image deep = make(40, 30, 3, [](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
    return static_cast<std::uint8_t>((x * 7 + y * 3 + s * 50) % 256);
  });
  deep.bits_per_sample = 16;
  deep.rows.assign(deep.row_bytes() * deep.height, 0);
  for (std::size_t i = 0; i < deep.rows.size(); ++i)
    deep.rows[i] = static_cast<std::uint8_t>(i * 5);
  deep.orientation = 7;
  Image turned = make(40, 30, 3, [](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
    return static_cast<std::uint8_t>((x + y) % 6 == 0 ? 0 : 120 + s * 40);
  });
  turned.orientation = 6;
  turned.x_resolution = turned.y_resolution = 75;
  std::vector<std::uint8_t> profile(132, 0);
  profile[3] = 132;
  std::copy_n("RGB ", 4, &profile[16]);
  std::copy_n("acsp", 4, &profile[36]);
  WriteOptions with_profile;
  with_profile.icc_profile = profile;
  write(dir / "bitonal.tif", bitonal);
  write(dir / "deep.tif", deep, with_profile);
  write(dir / "turned.tif", turned);
  for (const TextRule text : {TextRule::ink, TextRule::zero}) {
    DocumentOptions options;
    options.page.text = text;
    const std::vector<std::string> files{dir / "bitonal.tif", dir / "deep.tif", dir / "turned.tif"};
    const auto here = brellum::pdf::make_document(files, (dir / "here.pdf").c_str(), options);
    const auto there =
        brellum::pdf::make_document(files, (dir / "there.pdf").c_str(), options, walled);
    ASSERT_TRUE(here.ok()) << (here.failures.empty() ? "" : here.failures[0].what);
    ASSERT_TRUE(there.ok()) << (there.failures.empty() ? "" : there.failures[0].what);
    EXPECT_EQ(there.pages, 3u);
    const std::string document = bytes_of(dir / "there.pdf");
    EXPECT_TRUE(document == bytes_of(dir / "here.pdf"));
    // The facts beside the pixels made it across: the pages' dictionaries
    // and the profile, uncompressed.
    const Exit plain = run({"/usr/bin/qpdf", "--qdf", "--object-streams=disable", dir / "there.pdf",
                            dir / "plain.pdf"},
                           dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string objects = bytes_of(dir / "plain.pdf");
    EXPECT_EQ(count_of(objects, "/Rotate 90"), 2u);
    EXPECT_EQ(count_of(objects, "/Alternate /DeviceRGB"), 1u);
  }
}

// Each fake helper is a shell script in place of the real one; descriptor 4
// is the pixels' file and 6 the report's pipe.
TEST(PdfWalled, AHelperThatFailsCostsItsPageWithAReason) {
  const TempDir dir;
  struct Case {
    const char *name;
    const char *script;
    const char *reason;  // the start of the page's failure
  } cases[] = {
      {"killed", "kill -9 $$", "cannot read: the decoder was killed by signal 9"},
      {"exits", "exit 3", "cannot read: the decoder ended without a report (exit status 3)"},
      {"garbage report", "printf 'hello' >&6",
       "cannot read: the decoder's report is not valid: not the size of the pixels"},
      {"no pixels", "printf '\\020\\0\\0\\0\\0\\0\\0\\0' >&6",
       "cannot read: the decoder's report is not valid: the pixels do not match their size"},
      {"garbage pixels", "printf 'ABCDEFGH' >&4; printf '\\010\\0\\0\\0\\0\\0\\0\\0' >&6",
       "cannot read: the decoder's report is not valid: the pixels: "},
      {"huge size", "printf '\\377\\377\\377\\377\\377\\377\\377\\177' >&6",
       "cannot read: the decoder's report is not valid: the pixels do not match their size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string helper = dir / "helper";
    {
      std::ofstream script(helper);
      script << "#!/bin/sh\n" << c.script << "\n";
    }
    ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
    const auto faulty = [&](const std::string &file, unsigned index, const PageOptions &options) {
      return walls::encode_page_walled(file, index, options, helper);
    };
    DocumentOptions options;
    const auto report =
        brellum::pdf::make_document({SAMPLE_PAGE}, (dir / "out.pdf").c_str(), options, faulty);
    EXPECT_FALSE(report.written);
    EXPECT_FALSE(exists(dir / "out.pdf"));
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].what.rfind(c.reason, 0), 0u) << report.failures[0].what;
  }
}

// A helper returns pixels only, and they are believed no further than the
// page's size and the options allow: every array exactly the size they make
// it, of a page no larger than its file may decode to, nothing kept for a
// length before it is checked (a 100 MB file of nothing). Junk of the right
// sizes is coded by the program as wrong pixels, no more. A page that breaks
// a bound fails alone: with --skip-bad-pages the others are written.
TEST(PdfWalled, PixelsOtherThanThePageAllowsCostTheirPageOnly) {
  const TempDir dir;
  const std::string forged = dir / "forged.tif";
  {
    std::ofstream copy(forged, std::ios::binary);
    copy << bytes_of(SAMPLE_PAGE);
  }
  struct Case {
    const char *mode;
    const char *reason;  // after "cannot read: the decoder's report is not valid: "; "": made
  } cases[] = {
      {"junk", ""},
      {"mask-over", "the pixels: bytes that are not the pixels' size"},
      {"picture-size", "the pixels: a picture of another size than asked for"},
      {"page-over-file", "the pixels: a page larger than its file allows"},
      {"sparse", "the pixels: not a page's pixels"},
      {"failed-with-pixels", "the pixels: pixels of a page that was not split"},
      {"orientation", "the pixels: an unknown orientation"},
      {"profile-over-file", "the pixels: a colour profile larger than its file allows"},
      {"bitonal-picture", "the pixels: a picture or colours of a bitonal page"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string helper = dir / "helper";
    {
      std::ofstream script(helper);
      script << "#!/bin/sh\nexec " << FORGED_PARTS << " " << c.mode << "\n";
    }
    ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
    const auto work = [&](const std::string &file, unsigned index, const PageOptions &options) {
      return walls::encode_page_walled(file, index, options, file == forged ? helper : HELPER);
    };
    DocumentOptions options;
    options.skip_bad_pages = true;
    const auto report = brellum::pdf::make_document({SAMPLE_PAGE, forged, SAMPLE_PAGE},
                                                    (dir / "out.pdf").c_str(), options, work);
    ASSERT_TRUE(report.written);
    if (*c.reason == '\0') {
      EXPECT_TRUE(report.failures.empty());
      EXPECT_EQ(report.pages, 3u);
      continue;
    }
    EXPECT_EQ(report.pages, 2u);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].file, forged);
    EXPECT_EQ(report.failures[0].what,
              std::string("cannot read: the decoder's report is not valid: ") + c.reason);
  }
}

TEST(PdfWalled, TheHelperRefusesWhatSplitlayersRefuses) {
  const TempDir dir;
  {
    std::ofstream not_a_page(dir / "notes.tif");
    not_a_page << "these are notes, not a page";
  }
  const PageResult here = [&] {
    const brellum::PageSource source((dir / "notes.tif").c_str());
    return brellum::pdf::encode_page(source, 0, {});
  }();
  const PageResult there = walled(dir / "notes.tif", 0, {});
  EXPECT_NE(there.report.outcome, brellum::PageOutcome::split);
  EXPECT_EQ(brellum::pdf::failure_text(there), brellum::pdf::failure_text(here));
  EXPECT_FALSE(brellum::pdf::failure_text(there).empty());
}

// A helper that sends `pixels` as its page, and their size as its report.
std::string forging_helper(const TempDir &dir, const brellum::pdf::PagePixels &pixels) {
  std::string parts = brellum::pdf::pixels_head(pixels);
  for (const auto *array :
       {&pixels.mask, &pixels.colour_mask, &pixels.picture, &pixels.text_colour})
    parts.append(array->begin(), array->end());
  {
    std::ofstream out(dir / "parts", std::ios::binary);
    out << parts;
  }
  std::string size = "printf '";
  for (int i = 0; i < 8; ++i) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o",
                  static_cast<unsigned>((std::uint64_t{parts.size()} >> (8 * i)) & 0xff));
    size += octal;
  }
  const std::string helper = dir / "helper";
  {
    std::ofstream script(helper);
    script << "#!/bin/sh\ncat '" << (dir / "parts") << "' >&4\n" << size << "' >&6\n";
  }
  chmod(helper.c_str(), 0755);
  return helper;
}

// The first page tells how many the file has: no more than its bytes can hold.
TEST(PdfWalled, APageCountBeyondTheFileIsNotBelieved) {
  const TempDir dir;
  struct stat st {};
  ASSERT_EQ(stat(SAMPLE_PAGE, &st), 0);
  const unsigned most = static_cast<unsigned>(brellum::most_directories(st.st_size));
  for (const unsigned pages : {most + 1, 4'294'967'295u}) {
    SCOPED_TRACE(pages);
    brellum::pdf::PagePixels claim;
    claim.report.outcome = brellum::PageOutcome::left_alone;
    claim.report.depth = 16;
    claim.pages_in_file = pages;
    const std::string helper = forging_helper(dir, claim);
    const PageResult got = walls::encode_page_walled(SAMPLE_PAGE, 0, {}, helper);
    EXPECT_EQ(got.pages_in_file, 0u);
    EXPECT_EQ(brellum::pdf::failure_text(got),
              "cannot read: the decoder's report is not valid: more pages than the file can hold");
  }
  // As many as it can hold are believed: each costs a helper of bounded time.
  brellum::pdf::PagePixels claim;
  claim.report.outcome = brellum::PageOutcome::left_alone;
  claim.report.depth = 16;
  claim.pages_in_file = most;
  const PageResult got = walls::encode_page_walled(SAMPLE_PAGE, 0, {}, forging_helper(dir, claim));
  EXPECT_EQ(got.pages_in_file, most);
}

// The page's outcome a PDF helper sends is checked as the split's report is:
// the same outcomes refused, for the same reason.
TEST(PdfWalled, AnOutcomeNoHelperSendsIsRefusedAsOnTheSplitPath) {
  const TempDir dir;
  using brellum::PageOutcome;
  struct Case {
    const char *name;
    PageOutcome outcome;
    const char *reason;
    int error_number;
    const char *refused;  // "": believed
  } cases[] = {
      {"unreadable, saying why", PageOutcome::unreadable, "damaged", 5, ""},
      {"left alone", PageOutcome::left_alone, "", 0, ""},
      {"unreadable without a reason", PageOutcome::unreadable, "", 0,
       "a malformed outcome of the page"},
      {"left alone with a reason", PageOutcome::left_alone, "why", 0,
       "a malformed outcome of the page"},
      {"left alone with an errno", PageOutcome::left_alone, "", 5,
       "a malformed outcome of the page"},
      {"no errno at all", PageOutcome::no_memory, "short", -1, "a malformed outcome of the page"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    brellum::pdf::PagePixels claim;
    claim.report.outcome = c.outcome;
    claim.report.reason = c.reason;
    claim.report.error_number = c.error_number;
    claim.report.depth = 16;
    claim.pages_in_file = 1;
    const PageResult got =
        walls::encode_page_walled(SAMPLE_PAGE, 0, {}, forging_helper(dir, claim));
    brellum::SplitReport split;
    brellum::LayerSizes sizes;
    std::string why;
    walls::decode_report(walls::encode_report(claim.report, sizes), {false, false}, split, sizes,
                         why);
    EXPECT_EQ(why, c.refused);
    if (*c.refused == '\0') {
      EXPECT_EQ(got.report.outcome, c.outcome);
      EXPECT_EQ(got.report.reason, c.reason);
    } else {
      EXPECT_EQ(brellum::pdf::failure_text(got),
                std::string("cannot read: the decoder's report is not valid: ") + c.refused);
    }
  }
}

// A size the helper claims that no document's page can have is refused with
// its reason, never written (an infinite MediaBox was).
TEST(PdfWalled, ASizePastAnyPageIsRefused) {
  const TempDir dir;
  brellum::pdf::PagePixels claim;
  claim.report.outcome = brellum::PageOutcome::split;
  claim.report.depth = 8;
  claim.pages_in_file = 1;
  claim.width = claim.height = 100;
  claim.x_resolution = 1e-308;
  claim.y_resolution = 300;
  claim.mask.assign(100 * 13, 0xFF);
  claim.colour_mask.assign(100 * 13, 0xFF);  // the default's ink in its colour
  claim.picture_width = brellum::pdf::picture_side(100, claim.x_resolution, {});
  claim.picture_height = brellum::pdf::picture_side(100, claim.y_resolution, {});
  claim.picture.assign(std::size_t{claim.picture_width} * claim.picture_height, 0xFF);
  const auto forged = [&](const std::string &file, unsigned index, const PageOptions &options) {
    return walls::encode_page_walled(file, index, options, forging_helper(dir, claim));
  };
  const auto report =
      brellum::pdf::make_document({SAMPLE_PAGE}, (dir / "out.pdf").c_str(), {}, forged);
  EXPECT_FALSE(report.written);
  EXPECT_FALSE(exists(dir / "out.pdf"));
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].what,
            "cannot be a document's page: a page of 100 x 100 pixels at 1e-308 x 300 dpi has no "
            "size");
}

}  // namespace

// A page of unequal resolutions keeps each across the walls: 300 x 600
// pixels at 200 x 100 dpi make a page of 108 x 432 points.
TEST(PdfWalled, UnequalResolutionsGiveThePageItsSize) {
  const TempDir dir;
  Image page = make(300, 600, 3, [](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
    return static_cast<std::uint8_t>((x / 7 + y / 5) % 9 == 0 ? 0 : 90 + (x + y + s * 30) % 150);
  });
  page.x_resolution = 200;
  page.y_resolution = 100;
  write(dir / "page.tif", page);
  for (const bool in_helper : {false, true}) {
    SCOPED_TRACE(in_helper ? "in the helper" : "in process");
    const std::string document = dir / (in_helper ? "there.pdf" : "here.pdf");
    const auto report = brellum::pdf::make_document({dir / "page.tif"}, document.c_str(), {},
                                                    in_helper ? walled : brellum::pdf::PageWork{});
    ASSERT_TRUE(report.ok()) << (report.failures.empty() ? "" : report.failures[0].what);
    double width = 0, height = 0;
    page_size(document, 1, width, height);
    EXPECT_NEAR(width, 108, 0.01);
    EXPECT_NEAR(height, 432, 0.01);
  }
}
