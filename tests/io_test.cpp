// The page is read through a read-ahead and the layers are written through a
// buffer of the program's own. Both are checked against what lies outside
// them: the reads the system is asked for, and the file FreeImage writes
// through the C library when it saves by itself.
#include <FreeImage.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "read/bitmap.h"
#include "read/decoder_messages.h"
#include "read/page_file.h"
#include "read/page_source.h"
#include "save/safe_save.h"
#include "tiny_tiff.h"

namespace {

std::atomic<std::uint64_t> read_calls{0};
std::atomic<std::uint64_t> bytes_read{0};

using PreadFunction = ssize_t (*)(int, void *, size_t, off_t);

ssize_t counted_pread(const char *name, int fd, void *buffer, size_t size, off_t offset) {
  static const auto real = reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, name));
  const ssize_t got = real(fd, buffer, size, offset);
  ++read_calls;
  if (got > 0) bytes_read += static_cast<std::uint64_t>(got);
  return got;
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
  return counted_pread("pread", fd, buffer, size, offset);
}
extern "C" ssize_t pread64(int fd, void *buffer, size_t size, off_t offset) {
  return counted_pread("pread64", fd, buffer, size, offset);
}

namespace {

std::vector<std::uint8_t> bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A grey page of one-row strips, each strip's bytes its own value; with
// `reversed`, the strips lie in the file in the opposite order to the rows.
struct StripPage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width, height;
  static std::uint8_t value(std::uint32_t row) { return static_cast<std::uint8_t>(row * 7 + 1); }
};

StripPage strip_page(std::uint32_t width, std::uint32_t height, bool reversed) {
  tiny_tiff::Page page;
  page.width = width;
  page.height = height;
  page.rows_per_strip = 1;
  tiny_tiff::File file = tiny_tiff::write({page});
  const auto strips = file.strips[0];
  for (std::uint32_t row = 0; row < height; ++row) {
    const auto &place = strips[reversed ? height - 1 - row : row];
    file.patch(strips[row].offset_entry, place.offset);
    std::fill_n(file.bytes.begin() + static_cast<std::ptrdiff_t>(place.offset), width,
                StripPage::value(row));
  }
  return {std::move(file.bytes), width, height};
}

TEST(ReadAhead, StripsComeBackWhole_InOrderWithFewReads_OutOfOrderWithoutExtraCopying) {
  constexpr std::uint32_t width = 64, height = 5000;  // 5,000 strips in 320 KB
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "strips in reverse order" : "strips in order");
    const fixture::TempDir dir;
    const StripPage made = strip_page(width, height, reversed);
    write_file(dir / "page.tif", made.bytes);

    const brellum::PageSource source((dir / "page.tif").c_str());
    ASSERT_TRUE(source.is_open());
    std::string refusal;
    // The decoder's complaints about tags go where a pass keeps them, not to
    // standard error.
    const brellum::DecoderMessages messages;
    read_calls = 0;
    bytes_read = 0;
    const brellum::Bitmap page(brellum::load_page(source, refusal));
    const std::uint64_t calls = read_calls, bytes = bytes_read;
    ASSERT_TRUE(page) << refusal;
    EXPECT_FALSE(messages.failed()) << messages.first_error();

    ASSERT_EQ(FreeImage_GetWidth(page.get()), width);
    ASSERT_EQ(FreeImage_GetHeight(page.get()), height);
    unsigned wrong_rows = 0;
    for (std::uint32_t row = 0; row < height; ++row) {
      const BYTE *line = FreeImage_GetScanLine(page.get(), static_cast<int>(height - 1 - row));
      for (std::uint32_t x = 0; x < width; ++x)
        if (line[x] != StripPage::value(row)) {
          ++wrong_rows;
          break;
        }
    }
    EXPECT_EQ(wrong_rows, 0u);

    // One read per strip would be 5,000; copying a read-ahead for every
    // strip would be 5,000 times as much as the strip.
    const std::uint64_t size = made.bytes.size();
    EXPECT_LE(bytes, 3 * size + std::uint64_t{256} * 1024) << calls << " reads";
    if (!reversed) {
      EXPECT_LT(calls, 50u) << bytes << " bytes";
    }
  }
}

// ---- The layer writer against FreeImage's own.

brellum::Bitmap bitmap_with(unsigned width, unsigned height, unsigned bpp, std::uint32_t seed) {
  brellum::Bitmap bitmap(
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bpp)));
  std::uint32_t state = seed;
  for (unsigned y = 0; y < height; ++y) {
    BYTE *line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (unsigned x = 0; x < FreeImage_GetLine(bitmap.get()); ++x) {
      state = state * 1664525u + 1013904223u;
      // Runs and noise, so that the encoders have both to do.
      line[x] = (x / 64) % 2 == 0 ? static_cast<BYTE>(state >> 24) : BYTE{255};
    }
  }
  if (bpp == 1) {
    RGBQUAD *palette = FreeImage_GetPalette(bitmap.get());
    palette[0] = {0, 0, 0, 0};
    palette[1] = {255, 255, 255, 0};
  }
  if (bpp == 8) {
    RGBQUAD *palette = FreeImage_GetPalette(bitmap.get());
    for (unsigned i = 0; i < 256; ++i) {
      const BYTE v = static_cast<BYTE>(i);
      palette[i] = {v, v, v, 0};
    }
  }
  FreeImage_SetDotsPerMeterX(bitmap.get(), 11811);
  FreeImage_SetDotsPerMeterY(bitmap.get(), 11811);
  return bitmap;
}

TEST(LayerWriter, WritesTheSameBytesAsFreeImageItself) {
  struct Case {
    const char *name;
    unsigned width, height, bpp;
    int flags;
    std::size_t profile;  // bytes of a colour profile, written in one piece
  };
  const Case cases[] = {
      {"1-bit, Group 4", 2480, 3508, 1, TIFF_CCITTFAX4, 0},
      {"8-bit grey", 1000, 700, 8, TIFF_DEFAULT, 0},
      {"24-bit, several buffers' worth", 1500, 1000, 24, TIFF_DEFAULT, 0},
      {"24-bit with a profile larger than the buffer", 300, 200, 24, TIFF_DEFAULT,
       std::size_t{600} * 1024},
      {"1 x 1", 1, 1, 24, TIFF_DEFAULT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const brellum::Bitmap bitmap = bitmap_with(c.width, c.height, c.bpp, c.width * 31 + c.bpp);
    ASSERT_TRUE(bitmap);
    if (c.profile > 0) {
      std::vector<std::uint8_t> profile(c.profile);
      for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<std::uint8_t>(i * 13 / 7);
      ASSERT_NE(FreeImage_CreateICCProfile(bitmap.get(), profile.data(),
                                           static_cast<long>(profile.size())),
                nullptr);
    }
    const fixture::TempDir dir;
    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, bitmap.get(), (dir / "own.tif").c_str(), c.flags));
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
      brellum::DecoderMessages messages;
      const brellum::Failure failure =
          brellum::save_tiff(bitmap.get(), (dir / "ours.tif").c_str(), c.flags, messages);
      ASSERT_EQ(failure.reason, "");
      const auto own = bytes_of(dir / "own.tif"), ours = bytes_of(dir / "ours.tif");
      ASSERT_GT(own.size(), 0u);
      EXPECT_EQ(ours.size(), own.size());
      EXPECT_TRUE(ours == own);
    }
  }
}

}  // namespace
