// What a file that is no TIFF is called, from its first bytes.
#include "read/file_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string reason(const std::string &bytes) {
  return brellum::not_tiff_reason(reinterpret_cast<const unsigned char *>(bytes.data()),
                                  bytes.size());
}

// A BMP file header followed by the size of the header after it.
std::string bmp(char info_size) {
  return std::string("BM\x36\x01\0\0\0\0\0\0\x36\0\0\0", 14) + info_size + std::string(3, '\0');
}

}  // namespace

TEST(FileKind, FirstBytes) {
  const std::string not_tiff = "not a TIFF file";
  const std::pair<std::string, std::string> cases[] = {
      // Every TIFF, classic or big, in either byte order.
      {std::string("II*\0\x08\0\0\0", 8), ""},
      {std::string("MM\0*\0\0\0\x08", 8), ""},
      {std::string("II+\0\x08\0\0\0", 8), ""},
      {std::string("MM\0+\0\x08\0\0", 8), ""},
      {std::string("II*", 3), not_tiff},  // cut inside the magic
      {"\xFF\xD8\xFF\xE0\0\x10JFIF", "a JPEG image, not a TIFF file"},
      {"\xFF\xD8\xFF\xDB\0\x43", "a JPEG image, not a TIFF file"},
      {"\xFF\xD8", not_tiff},
      {"\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", "a PNG image, not a TIFF file"},
      {"\x89PNG\r\r\n\x1A", not_tiff},  // a PNG mangled by a text transfer is no PNG
      {"GIF87a\x08\0", "a GIF image, not a TIFF file"},
      {"GIF89a\x08\0", "a GIF image, not a TIFF file"},
      {"GIF88a", not_tiff},
      {bmp('\x28'), "a BMP image, not a TIFF file"},
      {bmp('\x7C'), "a BMP image, not a TIFF file"},
      {bmp('\x29'), not_tiff},
      {"BMW owners' club newsletter", not_tiff},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3", "a PDF document, not a TIFF file"},
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "a WebP image, not a TIFF file"},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), not_tiff},
      {"RIFF", not_tiff},
      {"", "an empty file"},
      {"Dear scanner, please", not_tiff},
  };
  for (const auto &[bytes, expected] : cases) EXPECT_EQ(reason(bytes), expected) << bytes;
}

TEST(FileKind, LooksNoFurtherThanTheBytesGiven) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0";
  EXPECT_EQ(brellum::not_tiff_reason(reinterpret_cast<const unsigned char *>(jpeg.data()), 2),
            "not a TIFF file");
  EXPECT_EQ(brellum::not_tiff_reason(reinterpret_cast<const unsigned char *>(jpeg.data()), 0),
            "an empty file");
}
