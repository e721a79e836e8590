/*
 * Writes T.88 segments as big-endian bytes appended to a string. put_segment_header writes a
 * header for data of a known length, and put_segment adds that data after it. The other two write
 * fixed page and region fields.
 */
#include "segments.h"

#include <stdexcept>

namespace brellum::jbig2 {

void put_u8(std::string &out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_u16(std::string &out, std::uint32_t v) {
  put_u8(out, v >> 8);
  put_u8(out, v);
}

void put_u32(std::string &out, std::uint32_t v) {
  put_u16(out, v >> 16);
  put_u16(out, v & 0xFFFF);
}

void put_segment(std::string &out, std::uint32_t number, SegmentType type, std::uint32_t page,
                 const std::vector<std::uint32_t> &referred, const std::string &data) {
  put_segment_header(out, number, type, page, referred, data.size());
  out += data;
}

void put_segment_header(std::string &out, std::uint32_t number, SegmentType type,
                        std::uint32_t page, const std::vector<std::uint32_t> &referred,
                        std::size_t length) {
  // A longer length is refused with length_error before any byte is written.
  if (length > 0xFFFFFFFEu) throw std::length_error("JBIG2 segment too long");
  put_u32(out, number);
  const bool long_page = page > 255;
  // Bit 0x40 marks a four-byte page number, which is needed past page 255; the type fills the low
  // bits.
  put_u8(out, (long_page ? 0x40u : 0u) | type);
  const std::size_t count = referred.size();
  if (count <= 4) {
    // No segment is kept past its use: every retain bit 0.
    put_u8(out, static_cast<unsigned>(count << 5));
  } else {
    // Past four referred segments, the count takes four bytes with top bits 111. It is followed by
    // retain bits for this segment and each referred one, rounded up to bytes: 5 referred take
    // (5+1+7)/8 = 1 byte.
    put_u32(out, 0xE0000000u | static_cast<std::uint32_t>(count));
    out.append((count + 1 + 7) / 8, '\0');
  }
  for (std::uint32_t ref : referred) {
    // Each referred number takes one, two or four bytes, chosen by this segment's own number.
    if (number <= 256)
      put_u8(out, ref);
    else if (number <= 65536)
      put_u16(out, ref);
    else
      put_u32(out, ref);
  }
  if (long_page)
    put_u32(out, page);
  else
    put_u8(out, page);
  put_u32(out, static_cast<std::uint32_t>(length));
}

std::string page_information(std::uint32_t width, std::uint32_t height) {
  std::string d;
  put_u32(d, width);
  put_u32(d, height);
  put_u32(d, 0);
  put_u32(d, 0);
  put_u8(d, 0);
  put_u16(d, 0);
  return d;
}

void put_region_info(std::string &out, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                     std::uint32_t y) {
  put_u32(out, width);
  put_u32(out, height);
  put_u32(out, x);
  put_u32(out, y);
  put_u8(out, 0);
}

}  // namespace brellum::jbig2
