// JBIG2 masks in splitlayers-pdf's documents, checked apart from the
// encoder: poppler's pdfimages takes each mask's stream and its globals out
// of the document, jbig2dec decodes them, and the bits must be the text
// layer splitlayers writes for the page (read with libtiff); poppler, mupdf
// and Ghostscript must draw the document exactly as its --mask g4 form, and
// so must the browsers' engines, pdf.js and PDFium, run by node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "layers.h"
#include "make_document.h"
#include "mask_coding.h"
#include "process.h"
#include "read/page_source.h"
#include "render.h"
#include "symbols.h"

using namespace fixture;

namespace {

using Names = std::vector<std::string>;

const std::string &jbig2dec() {
  static const std::string path = [] {
    const Exit found = run({"/bin/sh", "-c", "command -v jbig2dec"}, "/");
    std::string line = found.status == 0 ? found.out : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
  }();
  return path;
}

#define NEED_JBIG2DEC()                                                  \
  do {                                                                   \
    if (jbig2dec().empty()) GTEST_SKIP() << "jbig2dec is not installed"; \
  } while (0)

// A 1-bit picture, one byte a pixel, 1 = painted.
struct Bits {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> on;
  bool operator==(const Bits &o) const {
    return width == o.width && height == o.height && on == o.on;
  }
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What jbig2dec makes of an embedded stream and its globals; throws with
// its words when it fails or warns.
Bits decode(const std::string &stream, const std::string &globals, const std::string &scratch) {
  Names argv = {jbig2dec(), "-e", "-t", "pbm", "-o", scratch + "/decoded.pbm"};
  if (!globals.empty()) argv.push_back(globals);
  argv.push_back(stream);
  const Exit r = run(argv, scratch);
  if (r.status != 0 || !r.err.empty())
    throw std::runtime_error("jbig2dec on " + stream + ": " + r.err + r.out);
  const std::string pbm = slurp(scratch + "/decoded.pbm");
  std::istringstream in(pbm);
  std::string magic;
  Bits b;
  in >> magic >> b.width >> b.height;
  in.get();
  if (magic != "P4") throw std::runtime_error("jbig2dec wrote no PBM");
  const std::size_t stride = (b.width + 7) / 8, at = static_cast<std::size_t>(in.tellg());
  if (pbm.size() < at + stride * b.height) throw std::runtime_error("PBM cut short");
  for (std::uint32_t y = 0; y < b.height; ++y)
    for (std::uint32_t x = 0; x < b.width; ++x)
      b.on.push_back((static_cast<std::uint8_t>(pbm[at + y * stride + x / 8]) >> (7 - x % 8)) & 1);
  return b;
}

// The text layer splitlayers writes for the one page of `file`, read with libtiff.
Bits text_layer(const std::string &file) {
  TempDir dir;
  std::filesystem::copy_file(file, dir / "page.tif");
  const Exit r = run({SPLITLAYERS, "page.tif"}, dir.path());
  if (r.status != 0) throw std::runtime_error("splitlayers failed: " + r.err);
  const Image text = read(dir / "txt_page.tif").image;
  Bits b{text.width, text.height, {}};
  for (std::uint32_t y = 0; y < text.height; ++y)
    for (std::uint32_t x = 0; x < text.width; ++x) b.on.push_back(black(text, x, y) ? 1 : 0);
  return b;
}

struct Stencil {
  unsigned page = 0;
  std::string encoding;
  Bits bits;  // decoded, for JBIG2
};

// Every stencil mask of the document in its order, JBIG2 ones decoded with
// the globals pdfimages finds for them.
std::vector<Stencil> stencils(const std::string &pdf, const std::string &scratch) {
  const std::string root = scratch + "/image";
  const Exit r = run({"/usr/bin/pdfimages", "-jbig2", pdf, root}, scratch);
  if (r.status != 0) throw std::runtime_error("pdfimages failed: " + r.err);
  std::vector<Stencil> out;
  unsigned number = 0;
  for (const PdfImage &image : images(pdf)) {
    char name[16];
    std::snprintf(name, sizeof name, "-%03u", number++);
    if (image.type != "stencil") continue;
    Stencil s{image.page, image.encoding, {}};
    if (image.encoding == "jbig2") {
      const std::string globals = root + name + ".jb2g";
      s.bits = decode(root + name + ".jb2e", exists(globals) ? globals : "", scratch);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The distinct globals streams the document's masks refer to.
std::set<std::string> globals_streams(const std::string &pdf) {
  const Exit r = run({"/usr/bin/qpdf", "--qdf", "--object-streams=disable", pdf, "-"}, "/");
  std::set<std::string> found;
  const std::regex globals("/JBIG2Globals ([0-9]+ [0-9]+ R)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), globals), end; it != end; ++it)
    found.insert((*it)[1]);
  return found;
}

// Where the two documents are drawn differently by a reader, or "".
std::string drawn_alike(const std::string &a, const std::string &b, unsigned pages, unsigned dpi,
                        const std::string &scratch) {
  for (const Reader &reader : readers()) {
    std::filesystem::create_directories(scratch + "/a");
    std::filesystem::create_directories(scratch + "/b");
    const std::vector<Raster> one = draw(reader, a, pages, dpi, true, scratch + "/a");
    const std::vector<Raster> two = draw(reader, b, pages, dpi, true, scratch + "/b");
    for (unsigned p = 0; p < pages; ++p)
      if (one[p].width != two[p].width || one[p].height != two[p].height ||
          one[p].pixels != two[p].pixels)
        return std::string(reader.name) + " draws page " + std::to_string(p + 1) + " otherwise";
  }
  return {};
}

Image lettered(std::uint32_t width, std::uint32_t height, std::uint16_t samples, unsigned seed,
               bool coloured = false) {
  std::mt19937 random(seed);
  Image page = make(width, height, samples, [&](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
    return static_cast<std::uint8_t>(60 + (x * 3 + y * 2 + s * 40) % 190);
  });
  const std::uint8_t black[3] = {0, 0, 0}, red[3] = {200, 0, 0};
  for (unsigned letter = 0; letter < std::max(1u, width * height / 60); ++letter) {
    const std::uint32_t x0 = random() % width, y0 = random() % height;
    const std::uint32_t w = 3 + random() % 3, h = 3 + random() % 3;
    const std::uint8_t *ink = coloured && random() % 2 ? red : black;
    for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y)
      for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x)
        for (std::uint16_t s = 0; s < samples; ++s)
          page.rows[y * page.row_bytes() + x * samples + s] = samples == 1 ? 0 : ink[s];
  }
  page.x_resolution = page.y_resolution = 150;
  return page;
}

Image flat(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  Image page = make(width, height, 1, [&](auto, auto, auto) { return value; });
  page.x_resolution = page.y_resolution = 150;
  return page;
}

struct Case {
  std::string name;
  std::vector<std::string> files;  // the pages, in order
  Names options;
  unsigned dpi = 150;
  bool draw = true;  // compare the readers' drawings too
};

// The checks every case goes through: a clean document; each page's masks
// decode to its text layer (with the text's colour, the black mask and the
// coloured one share it out, without overlap); the --mask g4 document has
// the same stencils and every reader draws it alike. Returns the globals
// streams the JBIG2 document has.
std::set<std::string> check(const Case &c) {
  TempDir dir;
  // Files of one page each; a file met again is the same page again.
  std::vector<Bits> layers;
  for (const std::string &file : c.files) {
    const auto seen = std::find(c.files.begin(), c.files.end(), file);
    if (seen != c.files.begin() + static_cast<std::ptrdiff_t>(layers.size()))
      layers.push_back(layers[static_cast<std::size_t>(seen - c.files.begin())]);
    else
      layers.push_back(text_layer(file));
  }
  for (const char *mask : {"jbig2", "g4"}) {
    // The masks are the text layers: splitlayers' rule.
    Names argv = {SPLITLAYERS_PDF,           "--text", "zero", "--mask", mask, "-o",
                  std::string(mask) + ".pdf"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), c.files.begin(), c.files.end());
    const Exit r = run(argv, dir.path());
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(qpdf_check(dir / (std::string(mask) + ".pdf")), "") << c.name;
  }
  const std::vector<Stencil> jbig2 = stencils(dir / "jbig2.pdf", dir.path());
  const std::vector<Stencil> g4 = stencils(dir / "g4.pdf", dir.path());
  EXPECT_EQ(jbig2.size(), g4.size()) << c.name;
  for (std::size_t i = 0; i < std::min(jbig2.size(), g4.size()); ++i) {
    EXPECT_EQ(jbig2[i].encoding, "jbig2") << c.name;
    EXPECT_EQ(g4[i].encoding, "ccitt") << c.name;
    EXPECT_EQ(jbig2[i].page, g4[i].page) << c.name;
  }
  for (unsigned page = 1; page <= layers.size(); ++page) {
    const Bits &layer = layers[page - 1];
    Bits painted{layer.width, layer.height, std::vector<std::uint8_t>(layer.on.size(), 0)};
    bool overlap = false;
    for (const Stencil &s : jbig2) {
      if (s.page != page) continue;
      EXPECT_EQ(s.bits.width, layer.width) << c.name << " page " << page;
      EXPECT_EQ(s.bits.height, layer.height) << c.name << " page " << page;
      if (s.bits.on.size() != layer.on.size()) continue;
      for (std::size_t i = 0; i < layer.on.size(); ++i) {
        overlap = overlap || (painted.on[i] & s.bits.on[i]);
        painted.on[i] |= s.bits.on[i];
      }
    }
    EXPECT_FALSE(overlap) << c.name << " page " << page;
    EXPECT_TRUE(painted == layer) << c.name << ": page " << page
                                  << " is not its text layer once decoded";
  }
  if (c.draw) {
    EXPECT_EQ(drawn_alike(dir / "jbig2.pdf", dir / "g4.pdf", static_cast<unsigned>(layers.size()),
                          c.dpi, dir.path()),
              "")
        << c.name;
  }
  return globals_streams(dir / "jbig2.pdf");
}

const std::string corpus = std::string(BRELLUM_SOURCE_DIR) + "/../shared/corpus/files/";
const Names corpus_pages = {
    "twelvemonkeys__imageio-tiff_src_test_resources_tiff_old-style-jpeg-inconsistent-metadata.tif",
    "twelvemonkeys__imageio-tiff_src_test_resources_tiff_xerox-jpeg-ycbcr-weird-coefficients.tif",
    "twelvemonkeys__imageio-tiff_src_test_resources_tiff_scan-lzw-8bit-colormap.tiff",
};

}  // namespace

// Small pages that find the edges: one pixel, a width that is no multiple of
// 8, a page all text, a page without text (no mask at all), the text's
// colour (two masks a page), and the sample page.
TEST(PdfJbig2, EveryMaskIsItsTextLayer) {
  NEED_JBIG2DEC();
  TempDir pages;
  write(pages / "one-pixel.tif", flat(1, 1, 0));
  write(pages / "odd.tif", lettered(13, 7, 3, 2));
  write(pages / "all-text.tif", flat(40, 30, 0));
  write(pages / "no-text.tif", flat(40, 30, 90));
  write(pages / "coloured.tif", lettered(61, 45, 3, 3, true));
  const std::vector<Case> cases = {
      {"one pixel", {pages / "one-pixel.tif"}, {}},
      {"13 x 7", {pages / "odd.tif"}, {}},
      {"all text", {pages / "all-text.tif"}, {}},
      {"no text", {pages / "no-text.tif"}, {}},
      {"text colour", {pages / "coloured.tif"}, {"--text-colour"}},
      {"sample page", {SAMPLE_PAGE}, {}},
  };
  for (const Case &c : cases) {
    const std::set<std::string> globals = check(c);
    // The two masks of a page in colour may share shapes; one mask, nothing.
    if (c.options.empty()) {
      EXPECT_TRUE(globals.empty()) << c.name << ": one mask shares nothing";
    }
  }
}

// Pages of different sizes, repeated, in one document: one run, whose
// symbols met on more than one page are one globals stream for all.
TEST(PdfJbig2, PagesOfARunShareOneGlobalsStream) {
  NEED_JBIG2DEC();
  TempDir pages;
  write(pages / "wide.tif", lettered(97, 41, 1, 5));
  write(pages / "tall.tif", lettered(45, 80, 3, 6));
  const Case c{
      "run",
      {pages / "wide.tif", SAMPLE_PAGE, pages / "tall.tif", pages / "wide.tif", SAMPLE_PAGE},
      {"--jobs", "3"}};
  EXPECT_EQ(check(c).size(), 1u);
}

// A document of 200 copies of one page: every mask decodes to the page's
// layer through the one globals stream.
TEST(PdfJbig2, TwoHundredPages) {
  NEED_JBIG2DEC();
  Case c{"200 pages", Names(200, SAMPLE_PAGE), {}};
  c.draw = false;
  EXPECT_EQ(check(c).size(), 1u);
}

// The corpus's real pages through the writer, as one document, where the
// shared corpus is present.
TEST(PdfJbig2, CorpusPages) {
  NEED_JBIG2DEC();
  Case c{"corpus", {}, {}};
  for (const std::string &name : corpus_pages)
    if (exists(corpus + name)) c.files.push_back(corpus + name);
  if (c.files.empty()) GTEST_SKIP() << "the shared corpus is not here";
  // Drawn at 100 dpi, not the pages' own: three readers, two documents.
  c.dpi = 100;
  check(c);
}

// Runs cut short by their bound: each its own globals, the pages coded in
// parallel come out in order, and the document is the same whatever the
// number of jobs.
TEST(PdfJbig2, RunsBoundedByTheirSymbols) {
  NEED_JBIG2DEC();
  TempDir dir;
  std::vector<std::string> files;
  for (unsigned i = 0; i < 7; ++i) {
    files.push_back(dir / ("page" + std::to_string(i) + ".tif"));
    write(files.back(), lettered(60 + 7 * i, 50, i % 2 ? 3 : 1, 40 + i % 3));
  }
  std::vector<Bits> layers;
  for (const std::string &file : files) layers.push_back(text_layer(file));
  std::string first;
  for (const unsigned jobs : {1u, 3u}) {
    brellum::pdf::DocumentOptions options;
    options.page.text = brellum::pdf::TextRule::zero;
    options.jobs = jobs;
    options.run_bytes = 1;  // every page with text ends its run
    const std::string pdf = dir / ("runs" + std::to_string(jobs) + ".pdf");
    ASSERT_TRUE(brellum::pdf::make_document(files, pdf.c_str(), options).ok());
    const std::string bytes = slurp(pdf);
    if (first.empty())
      first = bytes;
    else
      EXPECT_EQ(bytes, first) << jobs << " jobs";
    const std::vector<Stencil> masks = stencils(pdf, dir.path());
    ASSERT_EQ(masks.size(), layers.size());
    for (std::size_t i = 0; i < masks.size(); ++i)
      EXPECT_TRUE(masks[i].bits == layers[i]) << "page " << i + 1 << ", " << jobs << " jobs";
    // A run of one page shares nothing.
    EXPECT_TRUE(globals_streams(pdf).empty());
  }
  // Runs of two or three pages, each sharing its own symbols: the bound
  // is what the first two pages' components hold.
  brellum::pdf::DocumentOptions options;
  options.page.text = brellum::pdf::TextRule::zero;
  options.run_bytes = 0;
  for (unsigned i = 0; i < 2; ++i) {
    const brellum::PageSource source(files[i].c_str());
    options.run_bytes +=
        brellum::pdf::waiting_bytes(brellum::pdf::encode_page(source, 0, options.page).parts);
  }
  const std::string pdf = dir / "longer.pdf";
  ASSERT_TRUE(brellum::pdf::make_document(files, pdf.c_str(), options).ok());
  const std::vector<Stencil> masks = stencils(pdf, dir.path());
  ASSERT_EQ(masks.size(), layers.size());
  for (std::size_t i = 0; i < masks.size(); ++i)
    EXPECT_TRUE(masks[i].bits == layers[i]) << "page " << i + 1;
  EXPECT_GT(globals_streams(pdf).size(), 1u);
}

namespace {

// `count` lone pixels two apart, 400 to a row (1 = painted): collecting
// them counts exactly count * (run + component + one byte of bitmap).
Bits lone_pixels(std::uint32_t count) {
  const std::uint32_t per_row = 400;
  Bits b{2 * per_row, 2 * ((count + per_row - 1) / per_row), {}};
  b.on.assign(std::size_t{b.width} * b.height, 0);
  for (std::uint32_t i = 0; i < count; ++i)
    b.on[std::size_t{i / per_row * 2} * b.width + i % per_row * 2] = 1;
  return b;
}

// The mask coder's result for `mask`, its rows given as the pixel pass
// writes them (1 = not painted).
void code(const Bits &mask, brellum::pdf::EncodedImage &image,
          std::shared_ptr<brellum::jbig2::PageSymbols> &symbols) {
  brellum::pdf::MaskCoder coder(mask.width, mask.height, brellum::pdf::MaskCoding::jbig2);
  std::vector<std::uint8_t> row((mask.width + 7) / 8);
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    std::fill(row.begin(), row.end(), 0xFF);
    for (std::uint32_t x = 0; x < mask.width; ++x)
      if (mask.on[std::size_t{y} * mask.width + x])
        row[x / 8] = static_cast<std::uint8_t>(row[x / 8] & ~(0x80u >> (x % 8)));
    coder.add_row(row.data());
  }
  std::string error;
  ASSERT_TRUE(coder.finish(image, symbols, error)) << error;
}

}  // namespace

// A page whose components would hold more than the bound is not collected
// for its run: its mask comes out at once as one generic region, which
// jbig2dec decodes to the mask alone and beside a run's globals. One
// component fewer, and the page waits for its run.
TEST(PdfJbig2, MaskPastTheCollectingBoundIsOneGenericRegion) {
  NEED_JBIG2DEC();
  TempDir dir;
  const std::size_t each =
      brellum::jbig2::collect_run_bytes + brellum::jbig2::collect_component_bytes + 1;
  const auto over = static_cast<std::uint32_t>(brellum::pdf::page_collect_bytes / each + 1);
  std::mt19937 random(7);
  Bits noise{2000, 2000, {}};
  for (std::size_t i = 0; i < 2000 * 2000; ++i) noise.on.push_back(random() % 2);
  // The globals of a run of two pages of text.
  std::string globals;
  {
    Bits text = lone_pixels(30);
    for (std::uint32_t x = 3; x < 9; ++x) text.on[x] = 1;
    brellum::pdf::EncodedImage a, b;
    std::shared_ptr<brellum::jbig2::PageSymbols> sa, sb;
    code(text, a, sa);
    code(text, b, sb);
    ASSERT_TRUE(sa && sb);
    brellum::pdf::PageParts pa, pb;
    pa.mask = a;
    pa.mask_symbols = sa;
    pb.mask = b;
    pb.mask_symbols = sb;
    brellum::pdf::code_run({&pa, &pb});
    ASSERT_TRUE(pa.jbig2_globals);
    globals = *pa.jbig2_globals;
  }
  std::ofstream(dir / "globals.jb2", std::ios::binary) << globals;
  const struct {
    const char *name;
    Bits mask;
    bool generic;
  } cases[] = {
      {"random 2000 x 2000", noise, true},
      {"one component over the bound", lone_pixels(over), true},
      {"at the bound", lone_pixels(over - 1), false},
  };
  for (const auto &c : cases) {
    brellum::pdf::EncodedImage image;
    std::shared_ptr<brellum::jbig2::PageSymbols> symbols;
    code(c.mask, image, symbols);
    EXPECT_EQ(image.kind, brellum::pdf::ImageKind::jbig2_mask) << c.name;
    EXPECT_EQ(symbols == nullptr, c.generic) << c.name;
    EXPECT_EQ(image.bytes.empty(), !c.generic) << c.name;
    if (!c.generic) continue;
    std::ofstream(dir / "page.jb2", std::ios::binary) << image.bytes;
    EXPECT_TRUE(decode(dir / "page.jb2", "", dir.path()) == c.mask) << c.name;
    EXPECT_TRUE(decode(dir / "page.jb2", dir / "globals.jb2", dir.path()) == c.mask) << c.name;
  }
}

// A page of noise between pages of text, in one document: its mask is its
// text layer, coded alone, and the pages around it still share their run.
TEST(PdfJbig2, NoisePageInARun) {
  NEED_JBIG2DEC();
  TempDir pages;
  std::mt19937 random(5);
  Image noise = make(2000, 2000, 1, [&](auto, auto, auto) {
    return static_cast<std::uint8_t>(random() % 2 ? 0 : 255);
  });
  noise.x_resolution = noise.y_resolution = 150;
  write(pages / "noise.tif", noise);
  write(pages / "text.tif", lettered(120, 90, 1, 8));
  Case c{"noise", {pages / "text.tif", pages / "noise.tif", pages / "text.tif"}, {"--jobs", "2"}};
  c.draw = false;
  EXPECT_EQ(check(c).size(), 1u);
}

namespace {

// The engines of the two browsers most PDFs are read in, pdf.js and PDFium,
// run by node from the packages tests/readers pins (scripts/test installs
// them with npm ci).
const std::string browser_readers = std::string(BRELLUM_SOURCE_DIR) + "/tests/readers";

const std::string &node() {
  static const std::string path = [] {
    const Exit found = run({"/bin/sh", "-c", "command -v node"}, "/");
    std::string line = found.status == 0 ? found.out : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
  }();
  return path;
}

// Why the browsers' engines cannot draw here, or "".
std::string browsers_missing() {
  if (node().empty()) return "node is not installed";
  const Exit version = run({node(), "--version"}, "/");
  if (version.out.size() < 3 || std::atoi(version.out.c_str() + 1) < 20)
    return "node is older than 20: " + version.out.substr(0, version.out.find('\n'));
  for (const char *package : {"pdfjs-dist", "@hyzyla/pdfium", "@napi-rs/canvas"})
    if (!exists(browser_readers + "/node_modules/" + package + "/package.json"))
      return std::string("npm package ") + package +
             " is not installed in tests/readers (scripts/test runs npm ci there)";
  return {};
}

struct BrowserPage {
  std::string name, file;
  bool compare_picture = true;  // the page's pixels are readable here
};

struct Drawn {
  Raster jbig2, g4;
};

// Draws each page's two documents with one engine, in one node process.
std::vector<Drawn> draw_with(const char *script, const std::vector<BrowserPage> &pages,
                             const std::vector<double> &dpi, const std::string &dir) {
  Names argv = {node(), browser_readers + "/" + script};
  for (std::size_t i = 0; i < pages.size(); ++i)
    for (const char *mask : {"jbig2", "g4"}) {
      const std::string stem = dir + "/" + std::to_string(i) + "-" + mask;
      char resolution[32];
      std::snprintf(resolution, sizeof resolution, "%.9g", dpi[i]);
      argv.insert(argv.end(), {stem + ".pdf", resolution, stem + "-" + script + ".ppm"});
    }
  const Exit r = run(argv, dir);
  if (r.status != 0) throw std::runtime_error(std::string(script) + " failed: " + r.err + r.out);
  std::vector<Drawn> out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string stem = dir + "/" + std::to_string(i) + "-";
    out.push_back(
        {read_pnm(stem + "jbig2-" + script + ".ppm"), read_pnm(stem + "g4-" + script + ".ppm")});
  }
  return out;
}

// Each page made into a JBIG2 and a G4 document with the zero-byte text rule
// (the mask is then the page's text layer) and drawn at the page's own
// resolution, one drawn pixel a page pixel: each engine draws the two alike,
// pdf.js draws every text pixel black and the JPEG 2000 picture around it.
// PDFium smooths the edges of image masks even at 1:1, so it is held to
// itself only.
void check_browsers(const std::vector<BrowserPage> &pages) {
  TempDir dir;
  std::vector<Bits> layers;
  std::vector<double> dpi;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    layers.push_back(text_layer(pages[i].file));
    for (const char *mask : {"jbig2", "g4"}) {
      const std::string pdf = std::to_string(i) + "-" + mask + ".pdf";
      const Exit r =
          run({SPLITLAYERS_PDF, "--text", "zero", "--mask", mask, "-o", pdf, pages[i].file},
              dir.path());
      ASSERT_EQ(r.status, 0) << pages[i].name << ": " << r.err;
    }
    double width = 0, height = 0;
    page_size(dir / (std::to_string(i) + "-jbig2.pdf"), 1, width, height);
    dpi.push_back(layers[i].width * 72.0 / width);
  }
  const std::vector<Drawn> pdfjs = draw_with("draw-pdfjs.mjs", pages, dpi, dir.path());
  const std::vector<Drawn> pdfium = draw_with("draw-pdfium.mjs", pages, dpi, dir.path());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].name);
    const Bits &layer = layers[i];
    for (const auto &[engine, drawn] : {std::pair{"pdf.js", &pdfjs[i]}, {"PDFium", &pdfium[i]}}) {
      SCOPED_TRACE(engine);
      ASSERT_EQ(drawn->jbig2.width, layer.width);
      ASSERT_EQ(drawn->jbig2.height, layer.height);
      ASSERT_EQ(drawn->g4.width, layer.width);
      ASSERT_EQ(drawn->g4.height, layer.height);
      std::size_t differ = 0;
      for (std::size_t k = 0; k < drawn->jbig2.pixels.size(); ++k)
        differ += drawn->jbig2.pixels[k] != drawn->g4.pixels[k];
      EXPECT_EQ(differ, 0u) << "samples the JBIG2 document draws otherwise than the G4 one";
    }
    const Raster &drawn = pdfjs[i].jbig2;
    std::size_t grey_text = 0;
    for (std::uint32_t y = 0; y < layer.height; ++y)
      for (std::uint32_t x = 0; x < layer.width; ++x) {
        const std::uint8_t *p = drawn.at(x, y);
        if (layer.on[std::size_t{y} * layer.width + x] && (p[0] | p[1] | p[2]) != 0) ++grey_text;
      }
    EXPECT_EQ(grey_text, 0u) << "text pixels pdf.js does not draw black";
    if (!pages[i].compare_picture) continue;
    // Around the text the page is the picture, JPEG 2000 at a third of the
    // page's resolution: near the page, in grey; nothing drawn is far off.
    const Image page = read(pages[i].file).image;
    double sum = 0;
    std::size_t count = 0;
    for (std::uint32_t y = 0; y < layer.height; ++y)
      for (std::uint32_t x = 0; x < layer.width; ++x) {
        if (layer.on[std::size_t{y} * layer.width + x]) continue;
        const std::uint8_t *p = drawn.at(x, y);
        const double d = double(grey(p[0], p[1], p[2])) - page_grey(page, x, y);
        sum += d * d;
        ++count;
      }
    const double psnr = sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(count) / sum);
    std::printf("%s: pdf.js picture %.1f dB outside the text\n", pages[i].name.c_str(), psnr);
    if (count > 0) {
      EXPECT_GE(psnr, 24) << "pdf.js's picture outside the text";
    }
  }
}

#define NEED_BROWSERS()                             \
  do {                                              \
    const std::string missing = browsers_missing(); \
    if (!missing.empty()) GTEST_SKIP() << missing;  \
  } while (0)

}  // namespace

// The bench's text pages at 100 dpi in grey and in colour, the sample page,
// a width no multiple of 8 and a page without text (no mask at all).
TEST(PdfJbig2, BrowserEnginesDrawJbig2AsG4) {
  NEED_BROWSERS();
  TempDir dir;
  write(dir / "odd.tif", lettered(61, 45, 3, 3));
  write(dir / "odd-grey.tif", lettered(97, 41, 1, 5));
  write(dir / "no-text.tif", flat(40, 30, 90));
  std::vector<BrowserPage> pages = {
      {"sample page", SAMPLE_PAGE},
      {"61 x 45", dir / "odd.tif"},
      {"97 x 41 grey", dir / "odd-grey.tif"},
      {"no text", dir / "no-text.tif"},
  };
#ifdef BENCH_MAKE_PAGE
  for (const char *kind : {"grey", "rgb"}) {
    const std::string file = dir / (std::string("bench-") + kind + ".tif");
    const Exit r = run({BENCH_MAKE_PAGE, file, "100", kind}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pages.push_back({std::string("bench page 100 dpi ") + kind, file});
  }
#endif
  check_browsers(pages);
}

// The corpus's real pages, where the shared corpus is present.
TEST(PdfJbig2, BrowserEnginesCorpusPages) {
  NEED_BROWSERS();
  std::vector<BrowserPage> pages;
  for (const std::string &name : corpus_pages)
    if (exists(corpus + name))
      pages.push_back({name.substr(name.rfind('_') + 1), corpus + name, false});
  if (pages.empty()) GTEST_SKIP() << "the shared corpus is not here";
  check_browsers(pages);
}
