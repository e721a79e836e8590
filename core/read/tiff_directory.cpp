#include "read/tiff_directory.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "read/damage_text.h"
#include "read/page_size.h"

namespace brellum {

namespace {

enum Tag : std::uint16_t {
  image_width = 256,
  image_length = 257,
  bits_per_sample = 258,
  compression = 259,
  strip_offsets = 273,
  samples_per_pixel = 277,
  rows_per_strip = 278,
  strip_byte_counts = 279,
  photometric_interpretation = 262,
  planar_configuration = 284,
  tile_width = 322,
  tile_length = 323,
  tile_offsets = 324,
  tile_byte_counts = 325,
};

constexpr std::uint16_t compression_none = 1;
constexpr std::uint16_t planar_separate = 2;
constexpr std::uint16_t photometric_ycbcr = 6;

unsigned type_size(std::uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
    case 16:  // LONG8
    case 17:  // SLONG8
    case 18:  // IFD8
      return 8;
    default:
      return 0;
  }
}

bool unsigned_integer(std::uint16_t type) {
  return type == 1 || type == 3 || type == 4 || type == 13 || type == 16 || type == 18;
}

struct Entry {
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::uint8_t field[8] = {};  // the value itself, or where it is
};

class File {
 public:
  explicit File(const PageSource &page) : page_(page), size_(page.size()) {}

  std::uint64_t size() const { return size_; }
  bool big_tiff() const { return big_tiff_; }
  unsigned offset_size() const { return big_tiff_ ? 8 : 4; }

  bool read(std::uint64_t offset, void *buffer, std::uint64_t length) {
    if (offset > size_ || length > size_ - offset) return false;
    return page_.read_all(offset, buffer, static_cast<std::size_t>(length));
  }

  std::uint64_t number(const std::uint8_t *bytes, unsigned length) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < length; ++i)
      value |= std::uint64_t{bytes[big_endian_ ? length - 1 - i : i]} << (8 * i);
    return value;
  }

  // The header's offset of the first directory; 0 when this is no TIFF file.
  std::uint64_t header() {
    std::uint8_t bytes[16];
    if (!read(0, bytes, 8)) return 0;
    if (bytes[0] == 'I' && bytes[1] == 'I')
      big_endian_ = false;
    else if (bytes[0] == 'M' && bytes[1] == 'M')
      big_endian_ = true;
    else
      return 0;
    const std::uint64_t version = number(bytes + 2, 2);
    if (version == 42) return number(bytes + 4, 4);
    if (version != 43 || number(bytes + 4, 2) != 8 || number(bytes + 6, 2) != 0) return 0;
    if (!read(8, bytes + 8, 8)) return 0;
    big_tiff_ = true;
    return number(bytes + 8, 8);
  }

  // The entry count of the directory at `offset`, and where its link to the
  // next directory is; false when its entries lie outside the file.
  bool directory(std::uint64_t offset, std::uint64_t &entries, std::uint64_t &link_at) {
    std::uint8_t bytes[8];
    const unsigned count_size = big_tiff_ ? 8 : 2;
    if (offset == 0 || !read(offset, bytes, count_size)) return false;
    entries = number(bytes, count_size);
    const std::uint64_t entry_bytes = entries * (big_tiff_ ? 20 : 12);
    if (entries > size_ || entry_bytes > size_) return false;
    link_at = offset + count_size + entry_bytes;
    return link_at <= size_;
  }

  // The next directory's offset; 0 at the end of the chain or of the file.
  std::uint64_t link(std::uint64_t link_at) {
    std::uint8_t bytes[8];
    return read(link_at, bytes, offset_size()) ? number(bytes, offset_size()) : 0;
  }

  bool entry(std::uint64_t at, std::uint16_t &tag, Entry &entry) {
    std::uint8_t bytes[20];
    const unsigned length = big_tiff_ ? 20 : 12;
    if (!read(at, bytes, length)) return false;
    tag = static_cast<std::uint16_t>(number(bytes, 2));
    entry.type = static_cast<std::uint16_t>(number(bytes + 2, 2));
    entry.count = big_tiff_ ? number(bytes + 4, 8) : number(bytes + 4, 4);
    for (unsigned i = 0; i < offset_size(); ++i) entry.field[i] = bytes[length - offset_size() + i];
    return true;
  }

  // The first `limit` unsigned integer values of an entry; false when it
  // holds none or they lie outside the file.
  bool values(const Entry &entry, std::uint64_t limit, std::vector<std::uint64_t> &out) {
    const unsigned size = type_size(entry.type);
    if (!unsigned_integer(entry.type) || entry.count == 0 || entry.count > size_) return false;
    const std::uint64_t wanted = std::min(entry.count, limit);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(wanted * size));
    if (entry.count * size <= offset_size())
      std::copy(entry.field, entry.field + bytes.size(), bytes.begin());
    else if (!read(number(entry.field, offset_size()), bytes.data(), bytes.size()))
      return false;
    out.resize(static_cast<std::size_t>(wanted));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = number(bytes.data() + i * size, size);
    return true;
  }

  bool first_value(const Entry &entry, std::uint64_t &value) {
    std::vector<std::uint64_t> first;
    if (!values(entry, 1, first)) return false;
    value = first[0];
    return true;
  }

 private:
  const PageSource &page_;
  std::uint64_t size_ = 0;
  bool big_endian_ = false;
  bool big_tiff_ = false;
};

std::uint64_t ceiling(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

// a * b, or the largest value when that does not fit.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return (b != 0 && a > most / b) ? most : a * b;
}

struct Layout {
  bool tiled = false;
  std::uint64_t chunk_width = 0;  // the page's width for strips
  std::uint64_t chunk_rows = 0;
  std::uint64_t planes = 1;  // samples stored apart: one set of chunks each
  std::uint64_t compression = compression_none;
  bool subsampled = false;  // YCbCr: fewer bytes than rows times samples
  const Entry *offsets = nullptr;
  const Entry *byte_counts = nullptr;
};

std::string counted(std::uint64_t count, const std::string &thing) {
  return grouped(count) + " " + thing + (count == 1 ? "" : "s");
}

// Strips or tiles the page is made of; the largest value when that many
// cannot be counted.
std::uint64_t chunk_count(const PageProbe &page, const Layout &layout) {
  const std::uint64_t across = layout.tiled ? ceiling(page.width, layout.chunk_width) : 1;
  const std::uint64_t down = ceiling(page.height, layout.chunk_rows);
  return times(times(across, down), layout.planes);
}

// Arrays of offsets or byte counts shorter than the page's strips or tiles.
// The decoder pads them with zeros and reads the missing ones from the
// file's first bytes, without a word.
std::string short_arrays(const PageProbe &page, const Layout &layout,
                         const char *directory = "the first directory") {
  const std::string kind = layout.tiled ? "tile" : "strip";
  const std::uint64_t chunks = chunk_count(page, layout);
  const std::pair<const Entry *, const char *> arrays[] = {{layout.offsets, " offset"},
                                                           {layout.byte_counts, " byte count"}};
  for (const auto &[entry, what] : arrays)
    if (entry != nullptr && unsigned_integer(entry->type) && entry->count < chunks)
      return std::string(directory) + " lists " + counted(entry->count, kind + what) +
             " for the page's " + counted(chunks, kind);
  return {};
}

// Every strip or tile of the first page must lie inside the file; for
// uncompressed data it must also hold all of its rows. Empty when so; the
// bytes they cover are counted in `page.stored_bytes`.
std::string pixel_data_fault(File &file, PageProbe &page, const Layout &layout) {
  const std::string kind = layout.tiled ? "tile" : "strip";
  const std::uint64_t samples_in_chunk = layout.planes > 1 ? 1 : page.samples_per_pixel;
  const std::uint64_t across = layout.tiled ? ceiling(page.width, layout.chunk_width) : 1;
  const std::uint64_t down = ceiling(page.height, layout.chunk_rows);
  // Each chunk needs an offset in the file, which bounds any sane count.
  const std::uint64_t chunks = chunk_count(page, layout);
  if (chunks > file.size()) return "the page declares more " + kind + "s than the file can hold";
  const std::uint64_t row_bytes =
      ceiling(layout.chunk_width * page.bits_per_sample * samples_in_chunk, 8);

  std::string short_of_chunks = short_arrays(page, layout);
  if (!short_of_chunks.empty()) return short_of_chunks;
  std::vector<std::uint64_t> offsets, counts;
  if (layout.offsets == nullptr || !file.values(*layout.offsets, chunks, offsets))
    return "the first directory has no " + kind + " offsets";
  const bool have_counts =
      layout.byte_counts != nullptr && file.values(*layout.byte_counts, chunks, counts);

  const bool raw_data = layout.compression == compression_none && !layout.subsampled;
  const auto chunk = [&](std::uint64_t i, const std::string &fault) {
    return kind + " " + grouped(i + 1) + " of " + grouped(chunks) + " " + fault;
  };
  const std::string file_end = "the file ends at byte " + grouped(file.size());
  std::vector<ByteRange> ranges;
  ranges.reserve(static_cast<std::size_t>(chunks));
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::uint64_t first_row = i % (across * down) / across * layout.chunk_rows;
    const std::uint64_t rows =
        layout.tiled ? layout.chunk_rows : std::min(layout.chunk_rows, page.height - first_row);
    const std::uint64_t raw = times(rows, row_bytes);
    // Without byte counts the decoder reckons with uncompressed data.
    std::uint64_t count = have_counts ? counts[i] : raw_data ? raw : 1;
    // A lone strip whose count looks wrong gets one from the decoder: from
    // its rows when uncompressed (a RowsPerStrip past the page's rows leaves
    // one strip, its count that of the first of the writer's strips), else,
    // with no length at all, to the end of the file.
    if (!layout.tiled && chunks == 1 && offsets[0] < file.size()) {
      if (raw_data && (count < raw || count > file.size() - offsets[0]))
        count = raw;
      else if (count == 0)
        count = file.size() - offsets[0];
    }
    if (count == 0) return chunk(i, "is empty");
    if (offsets[i] >= file.size())
      return chunk(i, "starts past the end of the file (at byte " + grouped(offsets[i]) + "; " +
                          file_end + ")");
    if (count > file.size() - offsets[i]) return chunk(i, "is cut short (" + file_end + ")");
    if (raw_data && count < raw) return rows_cut_short_text(layout.tiled, i, chunks, count, raw);
    ranges.push_back({offsets[i], offsets[i] + count});
  }
  page.stored_bytes = covered_bytes(std::move(ranges));
  return {};
}

// The first uncompressed strip or tile whose byte count, as the file gives
// it, is short of its rows (or zero); "" when none is (or the counts cannot
// be read).
std::string short_raw_chunk(File &file, const PageProbe &page, const Layout &layout) {
  if (layout.compression != compression_none || layout.subsampled) return {};
  const std::uint64_t chunks = chunk_count(page, layout);
  if (chunks > file.size() || (!layout.tiled && chunks == 1)) return {};
  std::vector<std::uint64_t> counts;
  if (layout.byte_counts == nullptr || !file.values(*layout.byte_counts, chunks, counts) ||
      counts.size() < chunks)
    return {};
  const std::uint64_t samples_in_chunk = layout.planes > 1 ? 1 : page.samples_per_pixel;
  const std::uint64_t row_bytes =
      ceiling(layout.chunk_width * page.bits_per_sample * samples_in_chunk, 8);
  const std::uint64_t down = ceiling(page.height, layout.chunk_rows);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::uint64_t first_row = (i % down) * layout.chunk_rows;
    const std::uint64_t rows =
        layout.tiled ? layout.chunk_rows : std::min(layout.chunk_rows, page.height - first_row);
    const std::uint64_t raw = times(rows, row_bytes);
    if (counts[i] == 0)
      return std::string(layout.tiled ? "tile " : "strip ") + grouped(i + 1) + " of " +
             grouped(chunks) + " is empty";
    if (counts[i] < raw) return rows_cut_short_text(layout.tiled, i, chunks, counts[i], raw);
  }
  return {};
}

// The first directory's fields, as far as the reading of pixel data needs
// them. False, with `probe.reason`, when the page cannot be laid out.
bool read_layout(File &file, PageProbe &probe, Layout &layout, Entry (&arrays)[4],
                 std::uint64_t &link_at, unsigned index = 0) {
  std::uint64_t first = file.header();
  if (first == 0) {
    probe.reason = "not a TIFF file";
    return false;
  }
  std::uint64_t entries = 0;
  // A later page's directory, down the chain.
  for (unsigned i = 0; i < index; ++i) {
    if (!file.directory(first, entries, link_at) || (first = file.link(link_at)) == 0) {
      probe.reason = "damaged: the page's directory cannot be read";
      return false;
    }
  }
  if (!file.directory(first, entries, link_at)) {
    probe.reason = "damaged: the first directory lies outside the file";
    return false;
  }

  std::uint64_t width = 0, height = 0, bits = 1, samples = 1, strip_rows = 0, planar = 1,
                scheme = compression_none, photometric = 0, chunk_width = 0, chunk_rows = 0;
  bool have_width = false, have_height = false, have_photometric = false;
  Entry &strips = arrays[0], &strip_counts = arrays[1], &tiles = arrays[2],
        &tile_counts = arrays[3];
  bool have_strips = false, have_strip_counts = false, have_tiles = false, have_tile_counts = false;
  const unsigned entry_size = file.big_tiff() ? 20 : 12;
  const std::uint64_t entries_at = link_at - entries * entry_size;
  std::set<std::uint16_t> seen_tags;
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint16_t tag = 0;
    Entry entry;
    if (!file.entry(entries_at + i * entry_size, tag, entry)) break;
    if (!seen_tags.insert(tag).second) continue;  // the first of repeated tags counts
    switch (tag) {
      case image_width:
        have_width = file.first_value(entry, width);
        break;
      case image_length:
        have_height = file.first_value(entry, height);
        break;
      case bits_per_sample:
        file.first_value(entry, bits);
        break;
      case samples_per_pixel:
        file.first_value(entry, samples);
        break;
      case compression:
        file.first_value(entry, scheme);
        break;
      case rows_per_strip:
        file.first_value(entry, strip_rows);
        break;
      case photometric_interpretation:
        have_photometric = file.first_value(entry, photometric);
        break;
      case planar_configuration:
        file.first_value(entry, planar);
        break;
      case tile_width:
        file.first_value(entry, chunk_width);
        break;
      case tile_length:
        file.first_value(entry, chunk_rows);
        break;
      case strip_offsets:
        strips = entry;
        have_strips = true;
        break;
      case strip_byte_counts:
        strip_counts = entry;
        have_strip_counts = true;
        break;
      case tile_offsets:
        tiles = entry;
        have_tiles = true;
        break;
      case tile_byte_counts:
        tile_counts = entry;
        have_tile_counts = true;
        break;
      default:
        break;
    }
  }

  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  if (!have_width || !have_height || width == 0 || height == 0 || width > most || height > most) {
    probe.reason = "damaged: the first directory gives no width or height";
    return false;
  }
  if (bits == 0 || bits > 64 || samples == 0 || samples > 0xffff) {
    probe.reason = "damaged: the first directory gives no usable number or size of samples";
    return false;
  }
  probe.width = static_cast<std::uint32_t>(width);
  probe.height = static_cast<std::uint32_t>(height);
  probe.bits_per_sample = static_cast<unsigned>(bits);
  probe.samples_per_pixel = static_cast<unsigned>(samples);
  probe.compression = static_cast<unsigned>(std::min<std::uint64_t>(scheme, 0xffff));
  if (have_photometric)
    probe.photometric = static_cast<int>(std::min<std::uint64_t>(photometric, 0xffff));

  layout.tiled = chunk_width != 0;
  if (layout.tiled) {
    if (chunk_rows == 0 || chunk_width > most || chunk_rows > most) {
      probe.reason = "damaged: the tiles have no size";
      return false;
    }
    layout.chunk_width = chunk_width;
    layout.chunk_rows = chunk_rows;
    // Some writers store tiles under the strip tags, which the decoder accepts.
    layout.offsets = have_tiles ? &tiles : have_strips ? &strips : nullptr;
    layout.byte_counts = have_tile_counts    ? &tile_counts
                         : have_strip_counts ? &strip_counts
                                             : nullptr;
  } else {
    layout.chunk_width = width;
    layout.chunk_rows = (strip_rows == 0 || strip_rows > height) ? height : strip_rows;
    layout.offsets = have_strips ? &strips : nullptr;
    layout.byte_counts = have_strip_counts ? &strip_counts : nullptr;
  }
  probe.tiled = layout.tiled;
  probe.chunk_width = static_cast<std::uint32_t>(layout.chunk_width);
  probe.chunk_rows = static_cast<std::uint32_t>(layout.chunk_rows);
  layout.planes = planar == planar_separate ? samples : 1;
  layout.compression = scheme;
  layout.subsampled = photometric == photometric_ycbcr;
  return true;
}

}  // namespace

PageProbe read_tiff_directory(const PageSource &page) {
  PageProbe probe;
  if (!page.is_open()) {
    probe.reason = page.failure().reason;
    return probe;
  }
  File file(page);
  Layout layout;
  Entry arrays[4];
  std::uint64_t link_at = 0, entries = 0;
  if (!read_layout(file, probe, layout, arrays, link_at)) return probe;
  const std::string fault = pixel_data_fault(file, probe, layout);
  if (!fault.empty()) {
    probe.reason = "damaged: " + fault;
    return probe;
  }

  // A directory counts when its entries and its link can be read; a link
  // back to a directory already seen ends the chain.
  std::set<std::uint64_t> seen{file.header()};
  unsigned pages = 1;
  for (std::uint64_t next = file.link(link_at); next != 0 && seen.insert(next).second;
       next = file.link(link_at)) {
    if (!file.directory(next, entries, link_at) || file.size() - link_at < file.offset_size())
      break;
    if (pages == std::numeric_limits<unsigned>::max()) break;
    ++pages;
  }
  probe.pages = pages;
  probe.readable = true;
  return probe;
}

std::string directories_not_pages(const PageSource &page, unsigned pages) {
  if (!page.is_open()) return {};
  File file(page);
  std::uint64_t at = file.header();
  const unsigned entry_size = file.big_tiff() ? 20 : 12;
  std::vector<std::uint8_t> entries;
  for (unsigned i = 0; i < pages; ++i) {
    const std::string which =
        "damaged: directory " + grouped(i + 1) + " of the file's " + grouped(pages);
    std::uint64_t count = 0, link_at = 0;
    if (at == 0 || !file.directory(at, count, link_at)) return which + " cannot be read";
    entries.resize(static_cast<std::size_t>(count * entry_size));
    if (count > 0 && !file.read(link_at - entries.size(), entries.data(), entries.size()))
      return which + " cannot be read";
    bool width = false, height = false;
    for (std::uint64_t e = 0; e < count; ++e) {
      const std::uint8_t *entry = entries.data() + e * entry_size;
      const std::uint64_t tag = file.number(entry, 2);
      width = width || tag == image_width;
      height = height || tag == image_length;
    }
    if (!width || !height)
      return which + (count == 0 ? " is empty" : " has no width or height") + ", not a page";
    at = file.link(link_at);
  }
  return {};
}

std::string misread_chunks(const PageSource &page, unsigned index) {
  if (!page.is_open()) return {};
  File file(page);
  PageProbe probe;
  Layout layout;
  Entry arrays[4];
  std::uint64_t link_at = 0;
  if (!read_layout(file, probe, layout, arrays, link_at, index)) return {};
  std::string fault =
      short_arrays(probe, layout, index == 0 ? "the first directory" : "the page's directory");
  if (fault.empty()) fault = short_raw_chunk(file, probe, layout);
  return fault.empty() ? fault : "damaged: " + fault;
}

}  // namespace brellum
