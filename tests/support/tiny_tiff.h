// A small TIFF writer of its own, with no TIFF library behind it: uncompressed
// strips placed right after their directory, in either byte order, classic or
// BigTIFF. Because the directory comes first, cutting the file short or
// changing a strip's entries damages the pixel data and nothing else.
// Header-only and plain C++, so that Windows test programs can use it too.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tiny_tiff {

struct Page {
  std::uint32_t width = 4;
  std::uint32_t height = 3;
  std::uint16_t bits_per_sample = 8;
  std::uint16_t samples_per_pixel = 1;
  std::uint32_t rows_per_strip = 0;  // 0: one strip
  std::uint8_t fill = 0x80;          // every byte of the pixel data
  std::uint16_t compression = 1;     // the tag alone: the data is written as it is
};

struct Options {
  bool big_endian = false;
  bool big_tiff = false;
  bool loop = false;  // the last directory links back to the first
};

struct Strip {
  std::uint64_t offset;
  std::uint64_t byte_count;
  std::uint64_t offset_entry;  // where the offset value itself is stored
  std::uint64_t count_entry;   // where the byte count value itself is stored
};

struct File {
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<Strip>> strips;  // per page
  unsigned offset_size = 4;                // bytes of an offset or count value
  bool big_endian = false;

  // Overwrites an offset-sized value at `at` (a strip's offset or byte count).
  void patch(std::uint64_t at, std::uint64_t value) { put(at, offset_size, value); }

  // Makes the first directory's entry of `tag` claim `count` values, as a
  // writer that lost track of its strips leaves it. Returns false when the
  // directory has no such entry.
  bool set_count(std::uint16_t tag, std::uint64_t count) {
    const bool big = offset_size == 8;
    const std::uint64_t directory = get(big ? 8 : 4, offset_size);
    const std::uint64_t entries = get(directory, big ? 8 : 2);
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint64_t at = directory + (big ? 8 : 2) + i * (big ? 20 : 12);
      if (get(at, 2) != tag) continue;
      put(at + 4, big ? 8 : 4, count);
      return true;
    }
    return false;
  }

  // Sets the value of the first directory's one-value LONG entry `tag`.
  bool set_value(std::uint16_t tag, std::uint32_t value) {
    const bool big = offset_size == 8;
    const std::uint64_t directory = get(big ? 8 : 4, offset_size);
    const std::uint64_t entries = get(directory, big ? 8 : 2);
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint64_t at = directory + (big ? 8 : 2) + i * (big ? 20 : 12);
      if (get(at, 2) != tag) continue;
      put(at + (big ? 12 : 8), 4, value);
      return true;
    }
    return false;
  }
  std::uint64_t get(std::uint64_t at, unsigned size) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
      value |= std::uint64_t{bytes[at + (big_endian ? size - 1 - i : i)]} << (8 * i);
    return value;
  }
  void put(std::uint64_t at, unsigned size, std::uint64_t value) {
    for (unsigned i = 0; i < size; ++i)
      bytes[at + (big_endian ? size - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
};

namespace detail {

class Writer {
 public:
  Writer(const Options &options) : options_(options) {}
  std::vector<std::uint8_t> bytes;

  void put(std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i)
      bytes.push_back(
          static_cast<std::uint8_t>(value >> (8 * (options_.big_endian ? size - 1 - i : i))));
  }
  void set(std::uint64_t at, std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i)
      bytes[at + i] =
          static_cast<std::uint8_t>(value >> (8 * (options_.big_endian ? size - 1 - i : i)));
  }

 private:
  Options options_;
};

}  // namespace detail

inline File write(const std::vector<Page> &pages, const Options &options = {}) {
  detail::Writer w(options);
  const bool big = options.big_tiff;
  const unsigned off = big ? 8 : 4;
  File file;
  file.offset_size = off;
  file.big_endian = options.big_endian;
  w.put(options.big_endian ? 0x4d4d : 0x4949, 2);
  w.put(big ? 43 : 42, 2);
  if (big) {
    w.put(8, 2);
    w.put(0, 2);
  }
  std::uint64_t link_at = w.bytes.size();
  w.put(0, off);
  std::uint64_t first_directory = 0;

  for (const Page &page : pages) {
    const std::uint64_t row_bytes =
        (std::uint64_t{page.width} * page.bits_per_sample * page.samples_per_pixel + 7) / 8;
    const std::uint32_t rows = page.rows_per_strip == 0 ? page.height : page.rows_per_strip;
    const std::uint32_t strips = (page.height + rows - 1) / rows;

    const std::uint64_t directory = w.bytes.size();
    if (first_directory == 0) first_directory = directory;
    w.set(link_at, directory, off);

    struct Entry {
      std::uint16_t tag, type;
      std::uint64_t count;
      std::vector<std::uint64_t> values;
    };
    const std::uint16_t offset_type = big ? 16 : 4;
    std::vector<Entry> entries = {
        {256, 4, 1, {page.width}},
        {257, 4, 1, {page.height}},
        {258, 3, page.samples_per_pixel,
         std::vector<std::uint64_t>(page.samples_per_pixel, page.bits_per_sample)},
        {259, 3, 1, {page.compression}},
        {262, 3, 1, {page.samples_per_pixel >= 3 ? 2u : 1u}},
        {273, offset_type, strips, std::vector<std::uint64_t>(strips)},
        {277, 3, 1, {page.samples_per_pixel}},
        {278, 4, 1, {rows}},
        {279, offset_type, strips, std::vector<std::uint64_t>(strips)},
    };
    const unsigned entry_size = big ? 20 : 12;
    w.put(entries.size(), big ? 8 : 2);
    const std::uint64_t entries_at = w.bytes.size();
    w.bytes.resize(entries_at + entries.size() * entry_size + off);
    link_at = entries_at + entries.size() * entry_size;

    // Out-of-line values after the directory, then the strips.
    std::vector<std::uint64_t> value_at(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const unsigned size = entries[e].type == 3 ? 2 : entries[e].type == 4 ? 4 : 8;
      if (entries[e].count * size <= off) {
        value_at[e] = entries_at + e * entry_size + (big ? 12 : 8);
      } else {
        value_at[e] = w.bytes.size();
        w.bytes.resize(w.bytes.size() + entries[e].count * size);
      }
    }
    std::vector<Strip> placed;
    for (std::uint32_t s = 0; s < strips; ++s) {
      const std::uint32_t strip_rows = s + 1 < strips ? rows : page.height - s * rows;
      const std::uint64_t count = strip_rows * row_bytes;
      placed.push_back({w.bytes.size(), count, value_at[5] + s * off, value_at[8] + s * off});
      entries[5].values[s] = w.bytes.size();
      entries[8].values[s] = count;
      w.bytes.insert(w.bytes.end(), count, page.fill);
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::uint64_t at = entries_at + e * entry_size;
      const unsigned size = entries[e].type == 3 ? 2 : entries[e].type == 4 ? 4 : 8;
      w.set(at, entries[e].tag, 2);
      w.set(at + 2, entries[e].type, 2);
      w.set(at + 4, entries[e].count, big ? 8 : 4);
      if (entries[e].count * size > off) w.set(at + (big ? 12 : 8), value_at[e], off);
      for (std::size_t v = 0; v < entries[e].values.size(); ++v)
        w.set(value_at[e] + v * size, entries[e].values[v], size);
    }
    file.strips.push_back(placed);
  }
  if (options.loop) w.set(link_at, first_directory, off);
  file.bytes = std::move(w.bytes);
  return file;
}

}  // namespace tiny_tiff
