/*
 * Tells from a file's first bytes whether it begins as a TIFF and, if not, what it seems to be
 * instead. not_tiff_reason checks the TIFF signatures first, then each other format's signature in
 * turn, and otherwise falls back to an empty-file or generic reason.
 */
#include "read/file_kind.h"

#include <cstdint>
#include <cstring>

namespace brellum {

namespace {

bool starts_with(const unsigned char *bytes, std::size_t size, const char *magic,
                 std::size_t length) {
  // The size test comes first, so memcmp never reads past the bytes given; a buffer shorter than
  // the magic never matches.
  return size >= length && std::memcmp(bytes, magic, length) == 0;
}

std::uint32_t little_endian_32(const unsigned char *p) {
  // Least significant byte first: bytes 28 00 00 00 give 40.
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// "BM" alone starts too many text files; the size of the header that follows
// the file header is one of the few that BMP writers use.
bool bmp(const unsigned char *bytes, std::size_t size) {
  // Bytes 14 to 17 hold the second header's size, so 18 bytes are needed.
  if (!starts_with(bytes, size, "BM", 2) || size < 18) return false;
  const std::uint32_t header_size = little_endian_32(bytes + 14);
  for (const std::uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
    if (header_size == known) return true;
  return false;
}

}  // namespace

std::string not_tiff_reason(const unsigned char *bytes, std::size_t size) {
  // Byte order II or MM, then version 42 (classic) or 43 (BigTIFF).
  if (starts_with(bytes, size, "II*\0", 4) || starts_with(bytes, size, "MM\0*", 4) ||
      starts_with(bytes, size, "II+\0", 4) || starts_with(bytes, size, "MM\0+", 4))
    return {};
  const char *kind = nullptr;
  if (starts_with(bytes, size, "\xFF\xD8\xFF", 3))
    kind = "a JPEG image";
  else if (starts_with(bytes, size, "\x89PNG\r\n\x1A\n", 8))
    kind = "a PNG image";
  else if (starts_with(bytes, size, "GIF87a", 6) || starts_with(bytes, size, "GIF89a", 6))
    kind = "a GIF image";
  else if (bmp(bytes, size))
    kind = "a BMP image";
  else if (starts_with(bytes, size, "%PDF-", 5))
    kind = "a PDF document";
  else if (starts_with(bytes, size, "RIFF", 4) && size >= 12 &&
           std::memcmp(bytes + 8, "WEBP", 4) == 0)
    kind = "a WebP image";
  if (kind != nullptr) return std::string(kind) + ", not a TIFF file";
  // Reached for size 0 because every signature test fails on it.
  if (size == 0) return "an empty file";
  return "not a TIFF file";
}

}  // namespace brellum
