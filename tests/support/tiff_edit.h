// Edits of the bytes of a little-endian classic TIFF, by hand, as a hostile
// writer or a cut-short transfer would leave them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

struct TiffBytes {
  std::vector<std::uint8_t> bytes;
  std::uint32_t u16(std::size_t at) const { return bytes.at(at) | bytes.at(at + 1) << 8; }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
  void set32(std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes.at(at + b) = static_cast<std::uint8_t>(v >> (8 * b));
  }
  std::uint32_t first_ifd() const { return u32(4); }
  // The entry of `tag` in the first directory.
  std::size_t entry(std::uint16_t tag) const {
    const std::uint32_t ifd = first_ifd();
    for (std::uint32_t i = 0, n = u16(ifd); i < n; ++i)
      if (u16(ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i;
    throw std::runtime_error("no tag " + std::to_string(tag));
  }
  // Sets a one-value tag, making it a LONG.
  void set_tag(std::uint16_t tag, std::uint32_t value) {
    const std::size_t at = entry(tag);
    bytes.at(at + 2) = 4;  // LONG
    bytes.at(at + 3) = 0;
    set32(at + 4, 1);
    set32(at + 8, value);
  }
  // Sets element `index` of a tag's values, in the tag's own type.
  void set_value(std::uint16_t tag, std::size_t index, std::uint32_t value) {
    const std::size_t at = entry(tag);
    const std::uint32_t size = u16(at + 2) == 3 ? 2 : 4, count = u32(at + 4);
    const std::size_t from = size * count <= 4 ? at + 8 : u32(at + 8);
    for (std::uint32_t b = 0; b < size; ++b)
      bytes.at(from + size * index + b) = static_cast<std::uint8_t>(value >> (8 * b));
  }
  std::size_t next_ifd_field() const { return first_ifd() + 2 + 12 * u16(first_ifd()); }
  bool has(std::uint16_t tag) const {
    const std::uint32_t ifd = first_ifd();
    for (std::uint32_t i = 0, n = u16(ifd); i < n; ++i)
      if (u16(ifd + 2 + 12 * i) == tag) return true;
    return false;
  }
  std::vector<std::uint32_t> values(std::uint16_t tag) const {
    const std::size_t at = entry(tag);
    const std::uint32_t size = u16(at + 2) == 3 ? 2 : 4, count = u32(at + 4);
    const std::size_t from = size * count <= 4 ? at + 8 : u32(at + 8);
    std::vector<std::uint32_t> result;
    for (std::uint32_t i = 0; i < count; ++i)
      result.push_back(size == 2 ? u16(from + 2 * i) : u32(from + 4 * i));
    return result;
  }
  // Where the first page's directory entries and pixel data end: a cut
  // before this loses part of the page. (Past it lie the pointer to the
  // next directory and tag values kept outside the directory, whose loss
  // the decoder tolerates.)
  std::size_t essential_size() const {
    std::size_t end = next_ifd_field();
    const bool tiled = has(324);
    const auto offsets = values(tiled ? 324 : 273), counts = values(tiled ? 325 : 279);
    for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
      end = std::max<std::size_t>(end, offsets[i] + counts[i]);
    return end;
  }
};

}  // namespace fixture
