// Broken and hostile pages, made from small valid ones: each ends cleanly,
// writes nothing and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "layers.h"
#include "process.h"
#include "read/page_probe.h"
#include "split/split_layers.h"
#include "tiff_edit.h"
#include "tiny_tiff.h"

using namespace fixture;
namespace fs = std::filesystem;
using brellum::PageOutcome;

namespace {

using Names = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

void save(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

using Tiff = TiffBytes;

Image page_of(std::uint16_t samples) {
  std::mt19937 random(3);
  return make(48, 32, samples, [&](auto, auto, auto) {
    return static_cast<std::uint8_t>(random() % 6 == 0 ? 0 : random() % 256);
  });
}

Tiff valid_page(std::uint16_t samples = 3) {
  const TempDir dir;
  write(dir / "page.tif", page_of(samples));
  return Tiff{file_bytes(dir / "page.tif")};
}

// The library on one page in a fresh folder: the report, and the folder's
// entries afterwards.
struct Outcome {
  brellum::SplitReport report;
  Names entries;
  std::string unreadable_layers;  // layers written that libtiff cannot read
};
Outcome split_bytes(const Bytes &bytes) {
  const TempDir dir;
  save(dir / "page.tif", bytes);
  Outcome o;
  o.report = brellum::split_layers((dir / "page.tif").c_str(), (dir / "txt.tif").c_str(),
                                   (dir / "pic.tif").c_str());
  o.entries = dir.entries();
  for (const char *layer : {"txt.tif", "pic.tif"}) {
    if (!fs::exists(dir / layer)) continue;
    try {
      read(dir / layer);
    } catch (const std::exception &e) {
      o.unreadable_layers += std::string(layer) + ": " + e.what() + "; ";
    }
  }
  return o;
}

std::string describe(const Outcome &o) {
  std::string names;
  for (const auto &n : o.entries) names += n + " ";
  return "outcome " + std::to_string(static_cast<int>(o.report.outcome)) + " (" + o.report.reason +
         "), files: " + names;
}

// A page that cannot be read whole is refused and nothing is written.
void expect_refused(const Bytes &bytes, const std::string &what) {
  const Outcome o = split_bytes(bytes);
  EXPECT_NE(o.report.outcome, PageOutcome::split) << what << ": " << describe(o);
  EXPECT_EQ(o.entries, Names{"page.tif"}) << what << ": " << describe(o);
}

std::vector<fs::path> seeds() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(FUZZ_SEEDS)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// ---- Many broken pages through the library. ----

TEST(Hostile, TruncatedAtEveryOffsetIsRefused) {
  unsigned cases = 0;
  for (const fs::path &seed : seeds()) {
    const std::string name = seed.filename().string();
    // A cut in the second page leaves a whole first page, which is split.
    if (name.rfind("pages-", 0) == 0) continue;
    const Bytes whole = file_bytes(seed.string());
    const std::size_t essential = Tiff{whole}.essential_size();
    ASSERT_LE(essential, whole.size()) << name;
    for (std::size_t size = 0; size < essential; ++size, ++cases)
      expect_refused(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)),
                     name + " cut to " + std::to_string(size) + " bytes");
  }
  EXPECT_GT(cases, 8000u);
}

TEST(Hostile, CutPixelDataIsRefusedWhetherOrNotTheDirectoryIsMended) {
  // Directory first, then one strip of 128 bytes: a cut takes pixels only. A
  // page without SamplesPerPixel reaches FreeImage through a mended view,
  // which must end where the file ends, as the file itself does.
  const tiny_tiff::Page grey{16, 8, 8, 1, 0, 0x80};
  for (const bool samples_tag : {true, false}) {
    Tiff page{tiny_tiff::write({grey}).bytes};
    if (!samples_tag) {
      // SamplesPerPixel becomes Orientation (top-left), which sorts alike.
      page.bytes.at(page.entry(277)) = 274 & 0xFF;
      ASSERT_FALSE(page.has(277));
    }
    for (const std::size_t cut : {1, 8, 40}) {
      const std::string what = std::string(samples_tag ? "with" : "without") +
                               " SamplesPerPixel, cut by " + std::to_string(cut);
      const Outcome o = split_bytes(Bytes(page.bytes.begin(), page.bytes.end() - cut));
      EXPECT_EQ(o.report.outcome, PageOutcome::unreadable) << what << ": " << describe(o);
      EXPECT_EQ(o.report.reason.rfind("damaged: ", 0), 0u) << what << ": " << o.report.reason;
      EXPECT_EQ(o.entries, Names{"page.tif"}) << what;
    }
    // Whole, both pages split.
    EXPECT_EQ(split_bytes(page.bytes).report.outcome, PageOutcome::split);
  }
}

TEST(Hostile, FlippedBitsEndCleanly) {
  // A flipped bit may leave a readable page; whatever happens, the files left
  // are the ones the report names, and a written layer is a whole TIFF file.
  unsigned cases = 0, refused = 0;
  for (const fs::path &seed : seeds()) {
    const Bytes whole = file_bytes(seed.string());
    // Every bit of the 16 bytes that hold the header and often the start of
    // the first directory, and 400 bits drawn at random from the rest.
    std::mt19937 random(static_cast<unsigned>(whole.size()));
    std::vector<std::size_t> bits;
    for (std::size_t bit = 0; bit < 128; ++bit) bits.push_back(bit);
    for (int i = 0; i < 400; ++i) bits.push_back(128 + random() % (whole.size() * 8 - 128));
    for (const std::size_t bit : bits) {
      Bytes bytes = whole;
      bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      const Outcome o = split_bytes(bytes);
      ++cases;
      Names expected{"page.tif"};
      if (o.report.picture.written) expected.push_back("pic.tif");
      if (o.report.text.written) expected.push_back("txt.tif");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(o.entries, expected) << seed.filename() << " bit " << bit << ": " << describe(o);
      EXPECT_EQ(o.unreadable_layers, "") << seed.filename() << " bit " << bit;
      if (o.report.outcome != PageOutcome::split) {
        ++refused;
        EXPECT_EQ(o.entries, Names{"page.tif"});
      }
    }
  }
  EXPECT_GT(cases, 8000u);
  EXPECT_GT(refused, 1000u);  // the flips do break pages
}

// ---- Pages that lie about themselves, through the program. ----

enum class Expect {
  refused,  // exit 1, one line of diagnosis, nothing written
  whole,    // the lie costs nothing: the page's pixels are all there
  garbage,  // well-formed, but the pixels come from the wrong bytes
};

struct LieCase {
  const char *name;
  Bytes (*make)();
  Expect expect;
  const char *diagnosis = "";  // part of the one line of a refusal
};

Bytes huge_page() {
  Tiff t = valid_page();
  t.set_tag(256, 65535);
  t.set_tag(257, 65535);
  t.set_tag(278, 65535);  // one strip, as the page's one strip entry says
  return t.bytes;
}
Bytes huge_but_empty_page() {
  Tiff t = valid_page(1);
  t.set_tag(256, 30000);
  t.set_tag(257, 30000);
  t.set_tag(278, 30000);  // one strip
  return t.bytes;
}
// 30000 x 30000 grey in 100 LZW strips of 300 rows, every one of them
// pointing at the first strip's few kilobytes: counted per strip, they pass
// for the data of a page that size.
Bytes strips_sharing_their_bytes() {
  static const Bytes bytes = [] {
    const TempDir dir;
    const std::string path = dir / "page.tif";
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) throw std::runtime_error("cannot write " + path);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 30000u);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 30000u);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 300u);
    std::vector<std::uint8_t> strip(30000 * 300, 255);
    const bool written = TIFFWriteEncodedStrip(tiff, 0, strip.data(), strip.size()) >= 0;
    TIFFClose(tiff);
    if (!written) throw std::runtime_error("cannot write " + path);
    Tiff t{file_bytes(path)};
    const std::uint32_t offset = t.values(273).at(0), count = t.values(279).at(0);
    for (std::size_t i = 1; i < 100; ++i) {
      t.set_value(273, i, offset);
      t.set_value(279, i, count);
    }
    return t.bytes;
  }();
  return bytes;
}
// The same page, whose first strip also claims 4 GiB from inside the file.
Bytes strip_running_far_past_the_end() {
  Tiff t{strips_sharing_their_bytes()};
  t.set_value(279, 0, 0xFFFFFFFF);
  return t.bytes;
}
Bytes wide_line() {
  Tiff t = valid_page(1);
  t.set_tag(256, 0xFFFFFFFF);
  t.set_tag(257, 1);
  return t.bytes;
}
Bytes zero_size() {
  Tiff t = valid_page();
  t.set_tag(256, 0);
  return t.bytes;
}
Bytes strip_far_past_the_end() {
  Tiff t = valid_page();
  t.set_tag(273, 0xFFFFFF00);
  return t.bytes;
}
Bytes strip_of_four_gigabytes() {
  Tiff t = valid_page();
  t.set_tag(279, 0xFFFFFFFF);
  return t.bytes;
}
Bytes strip_inside_the_header() {
  Tiff t = valid_page();
  t.set_tag(273, 0);
  return t.bytes;
}
Bytes a_million_strips_declared() {
  Tiff t = valid_page();
  t.set_tag(278, 1);
  t.set_tag(257, 1000000);
  return t.bytes;
}
Bytes no_strips() {
  Tiff t = valid_page();
  t.set_tag(279, 0);
  t.set_tag(273, 0);
  return t.bytes;
}
Bytes directory_points_to_itself() {
  Tiff t = valid_page();
  t.set32(t.next_ifd_field(), t.first_ifd());
  return t.bytes;
}
Bytes directory_outside_the_file() {
  Tiff t = valid_page();
  t.set32(4, 0x7FFFFFF0);
  return t.bytes;
}
Bytes directories_in_a_loop() {
  // Two pages whose directories point at each other.
  const TempDir dir;
  write(dir / "two.tif", std::vector<Image>{page_of(3), page_of(1)});
  Tiff t{file_bytes(dir / "two.tif")};
  const std::uint32_t second = t.u32(t.next_ifd_field());
  t.set32(second + 2 + 12 * t.u16(second), t.first_ifd());
  return t.bytes;
}
Bytes sub_directory_is_its_parent() {
  // A thumbnail directory (SubIFD) that is the page's own directory.
  const TempDir dir;
  WriteOptions options;
  options.thumbnail = true;
  write(dir / "page.tif", page_of(3), options);
  Tiff t{file_bytes(dir / "page.tif")};
  t.set_tag(330, t.first_ifd());
  return t.bytes;
}
Bytes exif_tag_in_the_main_directory() {
  // Exif's BrightnessValue where only TIFF tags belong: FreeImage keeps it
  // and, unguarded, crashes writing it back.
  Tiff t = valid_page();
  const std::size_t at = t.entry(284);
  t.bytes.at(at) = 37379 & 0xFF;
  t.bytes.at(at + 1) = 37379 >> 8;
  return t.bytes;
}
// A page of strips of 4 rows whose arrays list one strip: the decoder pads
// the arrays with zeros and reads the other strips from the file's first
// bytes, without an error.
Bytes strip_arrays_too_short() {
  const TempDir dir;
  write(dir / "page.tif", page_of(1), WriteOptions().strips(4));
  Tiff t{file_bytes(dir / "page.tif")};
  for (const std::uint16_t tag : {273, 279}) t.set32(t.entry(tag) + 4, 1);
  return t.bytes;
}
// Written as one CMYK row, then made 65,536 rows of one row per strip: the
// page's one strip is the first of 65,536, and the decoder would fill the
// page with rows read from the start of the file.
Bytes cmyk_page_with_one_strip_of_many() {
  const TempDir dir;
  const std::string path = dir / "page.tif";
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("cannot write " + path);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 64u);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1u);
  std::vector<std::uint8_t> row(64 * 4);
  std::mt19937 random(5);
  for (auto &byte : row) byte = static_cast<std::uint8_t>(random());
  const bool written = TIFFWriteEncodedStrip(tiff, 0, row.data(), row.size()) >= 0;
  TIFFClose(tiff);
  if (!written) throw std::runtime_error("cannot write " + path);
  Tiff t{file_bytes(path)};
  t.set_tag(257, 65536);
  return t.bytes;
}
// 16 x 16 pixels in one Deflate tile, which then claims 16,384 x 16,384:
// decoding it would take a quarter of a gigabyte for a 16 x 16 page.
Bytes tile_bomb() {
  const TempDir dir;
  const std::string path = dir / "page.tif";
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("cannot write " + path);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 16u);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 16u);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
  std::vector<std::uint8_t> tile(16 * 16, 200);
  const bool written = TIFFWriteEncodedTile(tiff, 0, tile.data(), tile.size()) >= 0;
  TIFFClose(tiff);
  if (!written) throw std::runtime_error("cannot write " + path);
  Tiff t{file_bytes(path)};
  t.set_tag(322, 16384);
  t.set_tag(323, 16384);
  return t.bytes;
}
// Directory first, then four strips; the file ends 10 bytes into the last.
Bytes cut_short() {
  Bytes bytes = tiny_tiff::write({{48, 32, 8, 1, 8, 0x80}}).bytes;
  bytes.resize(bytes.size() - 10);
  return bytes;
}
// A page followed by 1,000 empty directories 4 bytes apart, each one's
// entry count the upper half of the link before it: more directories than
// the file's bytes could hold apart.
Bytes overlapping_directories() {
  Tiff t = valid_page(1);
  if (t.bytes.size() % 2 != 0) t.bytes.push_back(0);
  std::uint32_t at = static_cast<std::uint32_t>(t.bytes.size());
  t.set32(t.next_ifd_field(), at);
  t.bytes.resize(at + 4 * 1000 + 2, 0);
  for (int i = 0; i < 999; ++i, at += 4) t.set32(at + 2, at + 4);  // the last links nowhere
  return t.bytes;
}
// Uncompressed strips of 8 rows, whose byte counts the edits below make lie.
Tiff page_in_strips() {
  const TempDir dir;
  write(dir / "page.tif", page_of(3), WriteOptions().strips(8));
  return Tiff{file_bytes(dir / "page.tif")};
}
// One byte short: the decoder would read the first byte of the next strip.
Bytes strip_short_of_its_rows() {
  Tiff t = page_in_strips();
  t.set_value(279, 1, t.values(279).at(1) - 1);
  return t.bytes;
}
// One strip by its RowsPerStrip, whose data runs on through the others: the
// decoder takes its count from its rows, and the page is whole.
Bytes rows_per_strip_past_the_rows() {
  Tiff t = page_in_strips();
  t.set_tag(278, 0x80000001u);
  return t.bytes;
}
// The same with the samples in planes: one strip of 8 rows per plane,
// read as if it held all 32.
Bytes planes_with_rows_per_strip_past_the_rows() {
  const TempDir dir;
  const std::string path = dir / "page.tif";
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("cannot write " + path);
  const Image page = page_of(3);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8u);
  std::vector<std::uint8_t> strip(TIFFStripSize(tiff), 0x80);
  bool written = true;
  for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s)
    written = written && TIFFWriteEncodedStrip(tiff, s, strip.data(), strip.size()) >= 0;
  TIFFClose(tiff);
  if (!written) throw std::runtime_error("cannot write " + path);
  Tiff t{file_bytes(path)};
  t.set_tag(278, 0x80000001u);
  return t.bytes;
}
Bytes corrupt_deflate_data() {
  const TempDir dir;
  Image page = page_of(1);
  page.compression = 8;  // Deflate
  write(dir / "page.tif", page);
  Tiff t{file_bytes(dir / "page.tif")};
  const std::uint32_t at = t.values(273).at(0), count = t.values(279).at(0);
  for (std::uint32_t i = 2; i < count; ++i) t.bytes.at(at + i) = 0xFF;  // past zlib's header
  return t.bytes;
}
Bytes rows_per_strip_with_two_values() {
  Tiff t = valid_page();
  t.set32(t.entry(278) + 4, 2);
  return t.bytes;
}
Bytes compression_of_the_wrong_type() {
  Tiff t = valid_page();
  t.bytes.at(t.entry(259) + 2) = 2;  // ASCII
  return t.bytes;
}
Bytes no_strip_offsets() {
  Tiff t = valid_page();
  if (t.has(274)) throw std::runtime_error("the page has an Orientation tag already");
  t.bytes.at(t.entry(273)) = 274 & 0xFF;  // Orientation, which sorts alike
  return t.bytes;
}
Bytes zero_rows_per_strip() {
  Tiff t = valid_page();
  t.set_tag(278, 0);
  return t.bytes;
}
Bytes compressed_with(std::uint32_t scheme) {
  Tiff t = valid_page();
  t.set_tag(259, scheme);
  return t.bytes;
}
Bytes jpeg_xl() {
  return compressed_with(50002);
}
Bytes unknown_scheme() {
  return compressed_with(12345);
}
Bytes zero_length() {
  return {};
}
Bytes header_only() {
  return {'I', 'I', 42, 0, 8, 0, 0, 0};
}

class Lies : public ::testing::TestWithParam<LieCase> {};

TEST_P(Lies, EndCleanly) {
  const LieCase &c = GetParam();
  const TempDir dir;
  save(dir / "page.tif", c.make());
  const Exit r = run({"/usr/bin/timeout", "-s", "KILL", "20", SPLITLAYERS, "page.tif"}, dir.path());
  EXPECT_NE(r.status, 128 + SIGKILL) << "hung";
  EXPECT_EQ(r.out, "");
  if (c.expect == Expect::refused) {
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("splitlayers: page.tif: cannot read: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.diagnosis), std::string::npos) << r.err;
    EXPECT_EQ(dir.entries(), Names{"page.tif"});
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"}));
  if (c.expect == Expect::whole) {
    EXPECT_EQ(check_text_layer(page_of(3), dir / "txt_page.tif"), "");
    EXPECT_EQ(check_picture_layer(page_of(3), dir / "pic_page.tif"), "");
  } else {
    for (const char *layer : {"txt_page.tif", "pic_page.tif"}) {
      const ReadBack back = read(dir / layer);
      EXPECT_EQ(back.image.width, 48u);
      EXPECT_EQ(back.image.height, 32u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Lies,
    ::testing::Values(
        LieCase{"HugeDimensions", huge_page, Expect::refused,
                "declares 65535 x 65535 pixels, more than any"},
        LieCase{"HugeDimensionsNoData", huge_but_empty_page, Expect::refused,
                "declares 30000 x 30000 pixels but holds only"},
        LieCase{"StripsSharingTheirBytes", strips_sharing_their_bytes, Expect::refused,
                "declares 30000 x 30000 pixels but holds only"},
        LieCase{"StripRunningFarPastTheEnd", strip_running_far_past_the_end, Expect::refused,
                "declares 30000 x 30000 pixels but holds only"},
        LieCase{"FourGigapixelLine", wide_line, Expect::refused,
                "declares 4294967295 x 1 pixels, more than any"},
        LieCase{"ZeroWidth", zero_size, Expect::refused},
        LieCase{"StripPastTheEnd", strip_far_past_the_end, Expect::refused},
        LieCase{"StripOfFourGigabytes", strip_of_four_gigabytes, Expect::whole},
        LieCase{"StripInsideTheHeader", strip_inside_the_header, Expect::garbage},
        LieCase{"MillionStrips", a_million_strips_declared, Expect::refused},
        LieCase{"NoStrips", no_strips, Expect::garbage},
        LieCase{"DirectoryPointsToItself", directory_points_to_itself, Expect::whole},
        LieCase{"DirectoryOutsideTheFile", directory_outside_the_file, Expect::refused},
        LieCase{"DirectoriesInALoop", directories_in_a_loop, Expect::whole},
        LieCase{"SubDirectoryIsItsParent", sub_directory_is_its_parent, Expect::whole},
        LieCase{"ExifTagInTheMainDirectory", exif_tag_in_the_main_directory, Expect::whole},
        LieCase{"StripArraysTooShort", strip_arrays_too_short, Expect::refused,
                "cannot read: damaged: the first directory lists 1 strip offset for the "
                "page's 8 strips\n"},
        LieCase{"CmykPageWithOneStripOfMany", cmyk_page_with_one_strip_of_many, Expect::refused,
                "cannot read: damaged: the first directory lists 1 strip offset for the "
                "page's 65,536 strips\n"},
        LieCase{"TileBomb", tile_bomb, Expect::refused,
                "cannot read: declares 16 x 16 pixels in tiles of 16384 x 16384 but holds only "},
        LieCase{"CutShort", cut_short, Expect::refused,
                "cannot read: damaged: strip 4 of 4 is cut short (the file ends at byte 1,"},
        LieCase{"OverlappingDirectories", overlapping_directories, Expect::refused,
                "cannot read: damaged: the file's 1,001 directories cannot all lie in its "},
        LieCase{"StripShortOfItsRows", strip_short_of_its_rows, Expect::refused,
                "cannot read: damaged: strip 2 of 4 is cut short (it holds 1,151 bytes, its "
                "rows need 1,152)\n"},
        LieCase{"RowsPerStripPastTheRows", rows_per_strip_past_the_rows, Expect::whole},
        LieCase{"PlanesWithRowsPerStripPastTheRows", planes_with_rows_per_strip_past_the_rows,
                Expect::refused,
                "cannot read: damaged: strip 1 of 3 is cut short (it holds 384 bytes, its rows "
                "need 1,536)\n"},
        LieCase{"CorruptDeflateData", corrupt_deflate_data, Expect::refused,
                "cannot read: damaged: the pixel data cannot be decoded (ZIPDecode: "},
        LieCase{"RowsPerStripWithTwoValues", rows_per_strip_with_two_values, Expect::refused,
                "cannot read: damaged: the RowsPerStrip tag has the wrong number of values\n"},
        LieCase{"CompressionOfTheWrongType", compression_of_the_wrong_type, Expect::refused,
                "cannot read: damaged: the Compression tag has the wrong type\n"},
        LieCase{"NoStripOffsets", no_strip_offsets, Expect::refused,
                "cannot read: damaged: the first directory has no StripOffsets tag\n"},
        LieCase{"ZeroRowsPerStrip", zero_rows_per_strip, Expect::refused,
                "cannot read: damaged: the RowsPerStrip tag has a value that cannot be (0)\n"},
        LieCase{"JpegXl", jpeg_xl, Expect::refused,
                "cannot read: compressed with JPEG XL, which this build cannot decode\n"},
        LieCase{"UnknownScheme", unknown_scheme, Expect::refused,
                "cannot read: compressed with scheme 12345, which this build does not know and "
                "cannot decode\n"},
        LieCase{"ZeroLength", zero_length, Expect::refused},
        LieCase{"HeaderOnly", header_only, Expect::refused}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The decoder's words, on one line wherever the page is split. ----

// A JPEG page whose YCbCrSubsampling tag (1,1) does not fit its data (2,2):
// the decoder's complaint has a line break of its own in it.
Bytes jpeg_with_the_wrong_subsampling() {
  const TempDir dir;
  const std::string path = dir / "page.tif";
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("cannot write " + path);
  const Image page = page_of(3);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.height);
  bool written = true;
  for (std::uint32_t y = 0; y < page.height; ++y)
    written =
        written && TIFFWriteScanline(tiff, const_cast<std::uint8_t *>(page.pixel(0, y)), y) >= 0;
  TIFFClose(tiff);
  if (!written) throw std::runtime_error("cannot write " + path);
  Tiff t{file_bytes(path)};
  t.set_value(530, 0, 1);
  t.set_value(530, 1, 1);
  return t.bytes;
}

TEST(Hostile, DecoderLineBreaksBecomeOneSpaceInProcessAndWalled) {
  const Bytes bytes = jpeg_with_the_wrong_subsampling();
  const Outcome here = split_bytes(bytes);
  ASSERT_EQ(here.report.outcome, PageOutcome::unreadable) << describe(here);
  EXPECT_EQ(here.report.reason,
            "damaged: the pixel data cannot be decoded (JPEGPreDecode: Improper JPEG sampling "
            "factors 2,2 Apparently should be 1,1.)");
  const TempDir dir;
  save(dir / "page.tif", bytes);
  const Exit r = run({SPLITLAYERS, "page.tif"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "splitlayers: page.tif: cannot read: " + here.report.reason + "\n");
}

// ---- Things that are not files. ----

TEST(Hostile, FolderOrFifoAsThePage) {
  const TempDir dir;
  fs::create_directory(dir / "folder.tif");
  ASSERT_EQ(mkfifo((dir / "fifo.tif").c_str(), 0600), 0);
  for (const char *page : {"folder.tif", "fifo.tif"}) {
    // Nobody writes to the FIFO: a reader would wait forever.
    const Exit r = run({"/usr/bin/timeout", "-s", "KILL", "20", SPLITLAYERS, page}, dir.path());
    EXPECT_EQ(r.status, 1) << page;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("splitlayers: " + std::string(page) + ": cannot read: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(dir.entries(), (Names{"fifo.tif", "folder.tif"}));
}

// ---- Where the size guard draws its lines. ----

TEST(Hostile, SizeGuardBounds) {
  struct Case {
    std::uint32_t width, height;
    unsigned samples;
    std::uint64_t stored;
    bool refused;
    std::uint16_t bits = 8;  // per sample: the PDF writer decodes 1 and 16 too
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const Case cases[] = {
      // A0 at 1200 dpi, RGB, with its data: a real page, however large.
      {39732, 56173, 3, 600 * MiB, false},
      // Just past the pixel bound: refused whatever it holds.
      {60000, 50001, 1, 3000 * MiB, true},
      {0xFFFFFFFF, 0xFFFFFFFF, 3, 0, true},  // the product overflows 32 bits
      // Up to 64 MiB decoded, anything goes (small pages stay cheap).
      {8192, 8192, 1, 0, false},
      // Above it, the data must be there at 1/4096 of the decoded size.
      {8192, 8193, 1, 8192 * 8193 / 4096 - 1, true},
      {8192, 8193, 1, 8192 * 8193 / 4096 + 1, false},
      // A blank A4 page at 600 dpi in RGB packs far better than that limit.
      {4961, 7016, 3, 80 * 1024, false},
      // Bitonal pages are weighed at a bit a pixel: a blank one is a few bytes.
      {4961, 7016, 1, 100, false, 1},
      {65536, 8193, 1, 65536ULL * 8193 / 8 / 4096 - 1, true, 1},
      {65536, 8193, 1, 65536ULL * 8193 / 8 / 4096 + 1, false, 1},
      // 16-bit samples at two bytes each.
      {8192, 4097, 1, 2ULL * 8192 * 4097 / 4096 - 1, true, 16},
      {8192, 4097, 1, 2ULL * 8192 * 4097 / 4096 + 1, false, 16},
  };
  for (const Case &c : cases) {
    brellum::PageProbe probe;
    probe.width = c.width;
    probe.height = c.height;
    probe.bits_per_sample = c.bits;
    probe.samples_per_pixel = c.samples;
    probe.stored_bytes = c.stored;
    EXPECT_EQ(!brellum::implausible_size(probe).empty(), c.refused)
        << c.width << " x " << c.height << " x " << c.samples << ", " << c.stored << " bytes";
  }
}

TEST(Hostile, LargeBlankPageIsStillSplit) {
  // Far more pixels than bytes on disk, as a real blank scan has: the guard
  // must let it through. 72 MiB decoded, a few kilobytes compressed.
  const TempDir dir;
  Image page = make(8704, 8704, 1, [](auto, auto, auto) { return std::uint8_t{255}; });
  page.compression = 8;  // Deflate
  write(dir / "page.tif", page);
  ASSERT_LT(fs::file_size(dir / "page.tif"), 200u * 1024);
  const auto report = brellum::split_layers((dir / "page.tif").c_str(), (dir / "t.tif").c_str(),
                                            (dir / "p.tif").c_str());
  EXPECT_EQ(report.outcome, PageOutcome::split) << report.reason;
  EXPECT_TRUE(report.text.written && report.picture.written);
}
