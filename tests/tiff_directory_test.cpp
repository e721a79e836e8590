// The library-free directory reader the Windows build uses, held against
// libtiff's view of the same files.
#include "read/tiff_directory.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "read/page_probe.h"
#include "read/page_source.h"
#include "tiny_tiff.h"

using fixture::TempDir;

namespace {

void save(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// libtiff's complaints are expected here; they are counted, not printed.
int libtiff_errors = 0;
void count_error(const char *, const char *, va_list) {
  ++libtiff_errors;
}
class Quiet : public ::testing::Test {
 protected:
  void SetUp() override {
    old_error_ = TIFFSetErrorHandler(count_error);
    old_warning_ = TIFFSetWarningHandler(nullptr);
  }
  void TearDown() override {
    TIFFSetErrorHandler(old_error_);
    TIFFSetWarningHandler(old_warning_);
  }
  TempDir dir;

 private:
  TIFFErrorHandler old_error_ = nullptr;
  TIFFErrorHandler old_warning_ = nullptr;
};

// Each reader on the page at `path`, opened once as the pass opens it.
brellum::PageProbe libtiff_probe(const std::string &path) {
  const brellum::PageSource page(path.c_str());
  return brellum::probe_page(page);
}
brellum::PageProbe own_reader(const std::string &path) {
  const brellum::PageSource page(path.c_str());
  return brellum::read_tiff_directory(page);
}

// What libtiff's probe and the reader must agree on for an intact file.
void expect_same_view(const std::string &path) {
  const brellum::PageProbe expected = libtiff_probe(path);
  const brellum::PageProbe got = own_reader(path);
  ASSERT_TRUE(expected.readable) << path;
  EXPECT_TRUE(got.readable) << got.reason;
  EXPECT_EQ(got.bits_per_sample, expected.bits_per_sample);
  EXPECT_EQ(got.samples_per_pixel, expected.samples_per_pixel);
  EXPECT_EQ(got.width, expected.width);
  EXPECT_EQ(got.height, expected.height);
  EXPECT_EQ(got.pages, expected.pages);
  EXPECT_EQ(got.photometric, expected.photometric);
  EXPECT_EQ(got.stored_bytes, expected.stored_bytes);
}

// Whether libtiff can decode every strip or tile of the first page.
bool libtiff_decodes_all(const std::string &path) {
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return false;
  const int before = libtiff_errors;
  std::vector<std::uint8_t> buffer(TIFFIsTiled(tiff) ? TIFFTileSize(tiff) : TIFFStripSize(tiff));
  const std::uint32_t chunks =
      TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  bool ok = true;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    const tmsize_t got = TIFFIsTiled(tiff) ? TIFFReadEncodedTile(tiff, i, buffer.data(), -1)
                                           : TIFFReadEncodedStrip(tiff, i, buffer.data(), -1);
    if (got < 0) ok = false;
  }
  TIFFClose(tiff);
  return ok && libtiff_errors == before;
}

struct Form {
  const char *name;
  tiny_tiff::Options options;
  const char *libtiff_mode;
};

const Form forms[] = {
    {"classic_little", {false, false, false}, "wl"},
    {"classic_big", {true, false, false}, "wb"},
    {"bigtiff_little", {false, true, false}, "w8l"},
    {"bigtiff_big", {true, true, false}, "w8b"},
};

class EachForm : public Quiet, public ::testing::WithParamInterface<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, EachForm, ::testing::ValuesIn(forms),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// ---- Intact files: the same view as libtiff's. ----

TEST_P(EachForm, OwnWriterPagesReadAsLibtiffReadsThem) {
  const std::vector<std::vector<tiny_tiff::Page>> files = {
      {tiny_tiff::Page{}},
      {{5, 7, 8, 3, 2, 0x40}},                    // RGB, four strips
      {{9, 2, 16, 1, 0, 1}, {4, 4, 8, 1, 0, 2}},  // 16-bit first page, two pages
      {{3, 3, 8, 1, 1, 0}, {3, 3, 8, 1, 1, 0}, {2, 2, 1, 1, 0, 0}},
      {{70000, 1, 8, 1, 0, 9}},  // a width beyond 16 bits
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = dir / ("page" + std::to_string(i) + ".tif");
    save(path, tiny_tiff::write(files[i], GetParam().options).bytes);
    SCOPED_TRACE(path);
    expect_same_view(path);
    EXPECT_TRUE(libtiff_decodes_all(path));
  }
}

// Layouts the own writer does not make: tiles, planes, compression, several
// directories, all written by libtiff.
TEST_P(EachForm, LibtiffWrittenPagesReadAsLibtiffReadsThem) {
  struct Layout {
    std::uint16_t bits, samples, planar, compression;
    std::uint32_t tile;  // 0: strips of 3 rows
    int pages;
  };
  const Layout layouts[] = {
      {8, 1, 1, COMPRESSION_NONE, 0, 1},           {8, 3, 1, COMPRESSION_LZW, 0, 2},
      {8, 3, 2, COMPRESSION_NONE, 0, 1},           {8, 1, 1, COMPRESSION_NONE, 16, 1},
      {8, 3, 2, COMPRESSION_ADOBE_DEFLATE, 16, 3}, {1, 1, 1, COMPRESSION_CCITTFAX4, 0, 1},
      {16, 4, 1, COMPRESSION_PACKBITS, 32, 1},
  };
  int n = 0;
  for (const Layout &l : layouts) {
    const std::string path = dir / ("libtiff" + std::to_string(n++) + ".tif");
    TIFF *tiff = TIFFOpen(path.c_str(), GetParam().libtiff_mode);
    ASSERT_NE(tiff, nullptr);
    const std::uint32_t width = 37, height = 21;
    for (int p = 0; p < l.pages; ++p) {
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planar);
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                   l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
      if (l.samples == 4) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
      }
      if (l.tile != 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, l.tile);
        std::vector<std::uint8_t> tile(TIFFTileSize(tiff), 0x55);
        for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tiff); ++t)
          ASSERT_GE(TIFFWriteEncodedTile(tiff, t, tile.data(), tile.size()), 0);
      } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 3u);
        std::vector<std::uint8_t> strip(TIFFStripSize(tiff), 0x55);
        for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s)
          ASSERT_GE(TIFFWriteEncodedStrip(tiff, s, strip.data(), strip.size()), 0);
      }
      ASSERT_TRUE(TIFFWriteDirectory(tiff));
    }
    TIFFClose(tiff);
    SCOPED_TRACE(path);
    expect_same_view(path);
  }
}

// ---- Damaged pixel data: refused, where libtiff cannot decode it either. ----

TEST_P(EachForm, PagesWhosePixelDataIsNotAllInTheFileAreRefused) {
  const tiny_tiff::Page page{6, 8, 8, 1, 3, 0x80};  // strips of 18, 18 and 12 bytes
  // Files here are a few hundred bytes: no thousands separator in the sizes.
  const auto ends = [](const tiny_tiff::File &f) {
    return "the file ends at byte " + std::to_string(f.bytes.size()) + ")";
  };
  struct Damage {
    const char *name;
    void (*apply)(tiny_tiff::File &);
    std::function<std::string(const tiny_tiff::File &)> reason;  // after "damaged: "
    bool misread = false;  // libtiff reads it without an error: its probe refuses the page
  };
  const Damage damages[] = {
      {"last strip cut short", [](tiny_tiff::File &f) { f.bytes.resize(f.bytes.size() - 1); },
       [&](const tiny_tiff::File &f) { return "strip 3 of 3 is cut short (" + ends(f); }},
      {"last strip missing", [](tiny_tiff::File &f) { f.bytes.resize(f.strips[0][2].offset); },
       [&](const tiny_tiff::File &f) {
         return "strip 3 of 3 starts past the end of the file (at byte " +
                std::to_string(f.bytes.size()) + "; " + ends(f);
       }},
      {"offset past the end",
       [](tiny_tiff::File &f) { f.patch(f.strips[0][1].offset_entry, f.bytes.size() + 100); },
       [&](const tiny_tiff::File &f) {
         return "strip 2 of 3 starts past the end of the file (at byte " +
                std::to_string(f.bytes.size() + 100) + "; " + ends(f);
       }},
      {"offset wrapping around",
       [](tiny_tiff::File &f) {
         f.patch(f.strips[0][0].offset_entry, ~0ull >> (64 - 8 * f.offset_size));
       },
       [&](const tiny_tiff::File &f) {
         return std::string("strip 1 of 3 starts past the end of the file (at byte ") +
                (f.offset_size == 8 ? "18,446,744,073,709,551,615" : "4,294,967,295") + "; " +
                ends(f);
       }},
      {"byte count past the end",
       [](tiny_tiff::File &f) { f.patch(f.strips[0][0].count_entry, 1000000); },
       [&](const tiny_tiff::File &f) { return "strip 1 of 3 is cut short (" + ends(f); }},
      // libtiff would read the strip from its offset on: its probe refuses it too.
      {"byte count zero", [](tiny_tiff::File &f) { f.patch(f.strips[0][0].count_entry, 0); },
       [](const tiny_tiff::File &) { return std::string("strip 1 of 3 is empty"); }, true},
  };
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.name);
    tiny_tiff::File file = tiny_tiff::write({page}, GetParam().options);
    damage.apply(file);
    const std::string path = dir / "damaged.tif";
    save(path, file.bytes);
    const brellum::PageProbe probe = own_reader(path);
    EXPECT_FALSE(probe.readable);
    EXPECT_EQ(probe.reason, "damaged: " + damage.reason(file));
    // libtiff reads the directory but not every strip.
    const brellum::PageProbe libtiff = libtiff_probe(path);
    EXPECT_EQ(libtiff.readable, !damage.misread);
    if (damage.misread) {
      EXPECT_EQ(libtiff.reason, probe.reason);
    }
    EXPECT_FALSE(libtiff_decodes_all(path));
  }
}

// Uncompressed strips shorter than their rows: libtiff reads each whole from
// its offset, on into the next strip, without an error, so both probes refuse
// the page. A lone strip (RowsPerStrip past the page's rows) whose count is
// short gets its count from its rows, in libtiff and in the reader alike.
TEST_P(EachForm, UncompressedStripsShorterThanTheirRowsAreRefusedByBothProbes) {
  const tiny_tiff::Page page{6, 8, 8, 1, 3, 0x80};  // strips of 18, 18 and 12 bytes
  struct Case {
    const char *name;
    void (*apply)(tiny_tiff::File &);
    const char *reason;  // empty: the page is read whole
  };
  const Case cases[] = {
      {"second strip one byte short",
       [](tiny_tiff::File &f) { f.patch(f.strips[0][1].count_entry, 17); },
       "damaged: strip 2 of 3 is cut short (it holds 17 bytes, its rows need 18)"},
      {"last strip one byte short",
       [](tiny_tiff::File &f) { f.patch(f.strips[0][2].count_entry, 11); },
       "damaged: strip 3 of 3 is cut short (it holds 11 bytes, its rows need 12)"},
      {"one byte", [](tiny_tiff::File &f) { f.patch(f.strips[0][0].count_entry, 1); },
       "damaged: strip 1 of 3 is cut short (it holds 1 byte, its rows need 18)"},
      {"RowsPerStrip past the rows", [](tiny_tiff::File &f) { f.set_value(278, 0x80000001u); }, ""},
      {"RowsPerStrip past the rows, no byte counts",
       [](tiny_tiff::File &f) {
         f.set_value(278, 0x80000001u);
         f.patch(f.strips[0][0].count_entry, 0);
       },
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tiny_tiff::File file = tiny_tiff::write({page}, GetParam().options);
    c.apply(file);
    const std::string path = dir / "short.tif";
    save(path, file.bytes);
    const brellum::PageProbe own = own_reader(path);
    const brellum::PageProbe libtiff = libtiff_probe(path);
    EXPECT_EQ(own.reason, c.reason);
    EXPECT_EQ(libtiff.reason, c.reason);
    EXPECT_EQ(own.readable, *c.reason == '\0');
    EXPECT_EQ(libtiff.readable, *c.reason == '\0');
    if (*c.reason == '\0') {
      EXPECT_TRUE(libtiff_decodes_all(path));
    }
  }
}

// Arrays of strips shorter than the page: libtiff pads them with zeros and
// reads the missing strips from the file's first bytes without an error, so
// both probes refuse the page before it is decoded.
TEST_P(EachForm, StripArraysShorterThanThePageAreRefusedByBothProbes) {
  const tiny_tiff::Page page{6, 8, 8, 1, 2, 0x80};  // four strips of 12 bytes
  struct Case {
    const char *name;
    std::uint16_t tag;
    std::uint64_t count;
    const char *reason;  // empty: the page is read as it is
  };
  const Case cases[] = {
      {"one offset", 273, 1,
       "damaged: the first directory lists 1 strip offset for the page's 4 strips"},
      {"three offsets", 273, 3,
       "damaged: the first directory lists 3 strip offsets for the page's 4 strips"},
      {"two byte counts", 279, 2,
       "damaged: the first directory lists 2 strip byte counts for the page's 4 strips"},
      // Entries beyond the page's strips are never read.
      {"more byte counts than strips", 279, 5, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tiny_tiff::File file = tiny_tiff::write({page}, GetParam().options);
    ASSERT_TRUE(file.set_count(c.tag, c.count));
    const std::string path = dir / "short.tif";
    save(path, file.bytes);
    const brellum::PageProbe own = own_reader(path);
    const brellum::PageProbe libtiff = libtiff_probe(path);
    EXPECT_EQ(own.reason, c.reason);
    EXPECT_EQ(libtiff.reason, c.reason);
    EXPECT_EQ(own.readable, *c.reason == '\0');
    EXPECT_EQ(libtiff.readable, *c.reason == '\0');
  }
}

// ---- What the size guard counts: the bytes of the file, each once. ----

TEST_P(EachForm, StripsSharingBytesOrRunningPastTheEndCountTheFileOnce) {
  // Strips of 18, 18 and 12 bytes, said to be LZW: libtiff takes the byte
  // counts of compressed strips as they are (uncompressed ones it mends).
  const tiny_tiff::Page page{6, 8, 8, 1, 3, 0x80, 5};
  struct Case {
    const char *name;
    void (*apply)(tiny_tiff::File &);
    std::uint64_t stored;  // the bytes the strips cover in the file
    bool own_reader_refuses;
  };
  const Case cases[] = {
      {"intact", [](tiny_tiff::File &) {}, 48, false},
      {"all three at the first strip's bytes",
       [](tiny_tiff::File &f) {
         for (int s = 1; s < 3; ++s) {
           f.patch(f.strips[0][s].offset_entry, f.strips[0][0].offset);
           f.patch(f.strips[0][s].count_entry, 18);
         }
       },
       18, false},
      {"the second strip starts halfway into the first",
       [](tiny_tiff::File &f) { f.patch(f.strips[0][1].offset_entry, f.strips[0][0].offset + 9); },
       18 + 9 + 12, false},
      // libtiff counts what is there; the own reader refuses the strip.
      {"the first strip's count runs far past the end",
       [](tiny_tiff::File &f) { f.patch(f.strips[0][0].count_entry, 1000000); }, 48, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tiny_tiff::File file = tiny_tiff::write({page}, GetParam().options);
    c.apply(file);
    const std::string path = dir / "strips.tif";
    save(path, file.bytes);
    EXPECT_EQ(libtiff_probe(path).stored_bytes, c.stored);
    const brellum::PageProbe own = own_reader(path);
    EXPECT_EQ(own.readable, !c.own_reader_refuses) << own.reason;
    if (own.readable) {
      EXPECT_EQ(own.stored_bytes, c.stored);
    }
  }
}

// ---- The chain of directories. ----

TEST_P(EachForm, DirectoryChainsEndAtLoopsAndAtDirectoriesOutsideTheFile) {
  const std::vector<tiny_tiff::Page> three(3);
  tiny_tiff::Options looped = GetParam().options;
  looped.loop = true;
  const std::string path = dir / "chain.tif";

  save(path, tiny_tiff::write(three, looped).bytes);
  EXPECT_EQ(own_reader(path).pages, 3u);
  expect_same_view(path);

  // The second page's link points past the end of the file.
  tiny_tiff::File cut = tiny_tiff::write(three, GetParam().options);
  const tiny_tiff::Strip &last_of_second = cut.strips[1].back();
  cut.bytes.resize(last_of_second.offset + last_of_second.byte_count + 1);
  save(path, cut.bytes);
  EXPECT_EQ(own_reader(path).pages, 2u);
  expect_same_view(path);
}

// ---- Files that are no TIFF at all. ----

TEST_F(Quiet, FilesThatAreNotTiffAreRefusedLikeLibtiffRefusesThem) {
  const tiny_tiff::File good = tiny_tiff::write({tiny_tiff::Page{}});
  const std::vector<std::pair<const char *, std::vector<std::uint8_t>>> files = {
      {"empty", {}},
      {"png signature", {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0}},
      {"header only", {good.bytes.begin(), good.bytes.begin() + 8}},
      {"directory cut short", {good.bytes.begin(), good.bytes.begin() + 20}},
      {"bad version", {'I', 'I', 41, 0, 8, 0, 0, 0, 0, 0}},
  };
  for (const auto &[name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = dir / "not.tif";
    save(path, bytes);
    EXPECT_FALSE(libtiff_probe(path).readable);
    const brellum::PageProbe probe = own_reader(path);
    EXPECT_FALSE(probe.readable);
    EXPECT_FALSE(probe.reason.empty());
  }
  EXPECT_FALSE(own_reader(dir / "missing.tif").readable);
}
