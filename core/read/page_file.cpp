#include "read/page_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace brellum {

namespace {

constexpr std::uint16_t tag_samples_per_pixel = 277;
constexpr std::uint16_t tag_photometric = 262;
constexpr std::uint16_t tag_exif_ifd = 34665;
constexpr std::uint16_t tag_gps_ifd = 34853;
constexpr std::uint16_t tag_icc_profile = 34675;
constexpr std::uint16_t type_short = 3;
// The decoder refuses directories with more entries than this.
constexpr std::uint64_t most_entries = 4096;
// The furthest a classic TIFF's 32-bit offsets reach.
constexpr std::uint64_t classic_reach = 0xFFFFFFFF;

// The byte layout of a classic or big TIFF in either byte order.
struct Layout {
  bool big_endian = false;
  bool bigtiff = false;
  unsigned header_size() const { return bigtiff ? 16 : 8; }
  unsigned count_size() const { return bigtiff ? 8 : 2; }
  unsigned entry_size() const { return bigtiff ? 20 : 12; }
  unsigned value_at() const { return bigtiff ? 12 : 8; }  // in an entry, after tag, type, count
  unsigned offset_size() const { return bigtiff ? 8 : 4; }

  std::uint64_t get(const std::uint8_t *p, unsigned size) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
      value |= std::uint64_t{p[big_endian ? size - 1 - i : i]} << (8 * i);
    return value;
  }
  void put(std::uint8_t *p, unsigned size, std::uint64_t value) const {
    for (unsigned i = 0; i < size; ++i)
      p[big_endian ? size - 1 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
};

// The file as FreeImage sees it: the real bytes and, when the first directory
// was mended, a patched first-directory offset in the header and the mended
// directory appended past the end.
struct View {
  const PageSource &page;
  std::vector<std::uint8_t> header;  // empty when nothing was mended
  std::uint64_t directory_at;
  std::vector<std::uint8_t> directory;
  std::uint64_t position = 0;

  // The decoder reads a page strip by strip, each with a read of its own:
  // thousands of small reads for one page. They are served from one larger
  // read ahead, as long as at least half of what was read ahead gets used,
  // so that strips scattered over a hostile file cannot multiply the copying.
  static constexpr std::size_t ahead_size = std::size_t{256} * 1024;
  std::vector<std::uint8_t> ahead;
  std::uint64_t ahead_at = 0;
  std::size_t ahead_length = 0;
  std::uint64_t read_ahead = 0;  // in all, and
  std::uint64_t handed_out = 0;  // how much of it was used

  // The read-ahead is taken whole here: inside FreeImage's calls nothing may throw.
  explicit View(const PageSource &source)
      : page(source), directory_at(source.size()), ahead(ahead_size) {}

  // Up to `size` bytes of the real file at `at`; fewer only at its end or on
  // a read error.
  std::size_t read_page(std::uint64_t at, std::uint8_t *out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const std::uint64_t here = at + done;
      if (here >= ahead_at && here < ahead_at + ahead_length) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(size - done, ahead_at + ahead_length - here));
        std::memcpy(out + done, ahead.data() + (here - ahead_at), n);
        handed_out += n;
        done += n;
        continue;
      }
      if (size - done >= ahead_size || read_ahead > 2 * handed_out)
        return done + page.read_at(here, out + done, size - done);
      ahead_at = here;
      ahead_length = page.read_at(here, ahead.data(), ahead_size);
      read_ahead += ahead_length;
      if (ahead_length == 0) return done;
    }
    return done;
  }

  std::uint64_t total() const { return directory_at + directory.size(); }

  // Copies what the view holds of [at, at + size); returns how much. A read
  // that reaches the end of the real file stops there, as it would on the
  // file: what lies beyond is the view's own, never the rest of a strip.
  std::size_t copy(std::uint64_t at, std::uint8_t *out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const std::uint64_t here = at + done;
      const std::size_t left = size - done;
      std::size_t n = 0;
      if (here < header.size()) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(left, header.size() - here));
        std::memcpy(out + done, header.data() + here, n);
      } else if (here < page.size()) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(left, page.size() - here));
        return done + read_page(here, out + done, n);
      } else if (here < directory_at) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(left, directory_at - here));
        std::memset(out + done, 0, n);
      } else if (here < total()) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(left, total() - here));
        std::memcpy(out + done, directory.data() + (here - directory_at), n);
      } else {
        break;
      }
      done += n;
    }
    return done;
  }
};

unsigned DLL_CALLCONV view_read(void *buffer, unsigned size, unsigned count, fi_handle handle) {
  View &view = *static_cast<View *>(handle);
  if (size == 0 || count == 0) return 0;
  const std::uint64_t wanted = std::uint64_t{size} * count;
  if (wanted > SIZE_MAX) return 0;
  const std::size_t got = view.copy(view.position, static_cast<std::uint8_t *>(buffer),
                                    static_cast<std::size_t>(wanted));
  view.position += got;
  return static_cast<unsigned>(got / size);
}

unsigned DLL_CALLCONV view_write(void *, unsigned, unsigned, fi_handle) {
  return 0;
}

int DLL_CALLCONV view_seek(fi_handle handle, long offset, int origin) {
  View &view = *static_cast<View *>(handle);
  const std::int64_t base = origin == SEEK_SET   ? 0
                            : origin == SEEK_CUR ? static_cast<std::int64_t>(view.position)
                                                 : static_cast<std::int64_t>(view.total());
  if (base + offset < 0) return -1;
  view.position = static_cast<std::uint64_t>(base + offset);
  return 0;
}

long DLL_CALLCONV view_tell(fi_handle handle) {
  const std::uint64_t position = static_cast<View *>(handle)->position;
  return position > static_cast<std::uint64_t>(LONG_MAX) ? -1 : static_cast<long>(position);
}

enum class Mend { unneeded, mended, impossible };

// Where the page at `index` (0: the first) has its directory: a walk down
// the chain from `first`. False when a link cannot be read or ends early.
bool directory_of_page(const PageSource &page, const Layout &layout, std::uint64_t first,
                       unsigned index, std::uint64_t &at) {
  at = first;
  for (unsigned i = 0; i < index; ++i) {
    std::uint8_t bytes[8];
    if (!page.read_all(at, bytes, layout.count_size())) return false;
    const std::uint64_t count = layout.get(bytes, layout.count_size());
    if (count == 0 || count > most_entries) return false;
    if (!page.read_all(at + layout.count_size() + count * layout.entry_size(), bytes,
                       layout.offset_size()))
      return false;
    at = layout.get(bytes, layout.offset_size());
    if (at == 0) return false;
  }
  return true;
}

// Builds the mended directory of the page at `index` into `view` when one is
// needed, or, for a later page, points the header at its directory. Not a
// TIFF header: unneeded (FreeImage refuses the file itself). A directory that
// cannot be read cannot be told apart from one that needs mending, so it is
// refused like a page that needs mending and cannot have it.
Mend mend(View &view, unsigned index, std::string &refusal) {
  const PageSource &page = view.page;
  std::uint8_t head[16];
  if (!page.read_all(0, head, 8)) return Mend::unneeded;
  Layout layout;
  if (head[0] == 'M' && head[1] == 'M')
    layout.big_endian = true;
  else if (head[0] != 'I' || head[1] != 'I')
    return Mend::unneeded;
  const std::uint64_t version = layout.get(head + 2, 2);
  if (version == 43) {
    layout.bigtiff = true;
    if (!page.read_all(0, head, 16)) return Mend::unneeded;
  } else if (version != 42) {
    return Mend::unneeded;
  }
  const unsigned offset_at = layout.bigtiff ? 8 : 4;
  std::uint64_t first = 0;
  refusal = "damaged: the page's directory cannot be read";
  if (!directory_of_page(page, layout, layout.get(head + offset_at, layout.offset_size()), index,
                         first))
    return Mend::impossible;
  // FreeImage reads the directory the header points at: a later page's own.
  const auto point_header_at = [&](std::uint64_t directory) {
    view.header.assign(head, head + layout.header_size());
    layout.put(view.header.data() + offset_at, layout.offset_size(), directory);
  };
  if (index == 0) refusal = "damaged: the first directory cannot be read";
  std::uint8_t count_bytes[8];
  if (!page.read_all(first, count_bytes, layout.count_size())) return Mend::impossible;
  const std::uint64_t count = layout.get(count_bytes, layout.count_size());
  if (count == 0 || count > most_entries) return Mend::impossible;
  const std::uint64_t entries_at = first + layout.count_size();
  std::vector<std::uint8_t> entries(count * layout.entry_size());
  if (!page.read_all(entries_at, entries.data(), entries.size())) return Mend::impossible;
  // The decoder takes a missing link to the next directory for the end of
  // the chain; so does the mended directory.
  std::vector<std::uint8_t> next(layout.offset_size(), 0);
  if (!page.read_all(entries_at + entries.size(), next.data(), next.size()))
    std::fill(next.begin(), next.end(), 0);
  refusal.clear();

  auto tag_of = [&](std::size_t i) {
    return static_cast<std::uint16_t>(layout.get(&entries[i * layout.entry_size()], 2));
  };
  auto inline_short = [&](std::size_t i) {
    return layout.get(&entries[i * layout.entry_size() + layout.value_at()], 2);
  };
  bool has_samples = false, has_icc = false, has_sub_directory = false;
  std::uint64_t photometric = ~std::uint64_t{0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t tag = tag_of(i);
    has_samples |= tag == tag_samples_per_pixel;
    has_icc |= tag == tag_icc_profile;
    has_sub_directory |= tag == tag_exif_ifd || tag == tag_gps_ifd;
    if (tag == tag_photometric) photometric = inline_short(i);
  }
  const bool add_samples = !has_samples && photometric <= 3 && photometric != 2;
  const bool drop_sub_directories = has_icc && has_sub_directory;
  if (!add_samples && !drop_sub_directories) {
    if (index == 0) return Mend::unneeded;
    point_header_at(first);
    return Mend::mended;
  }

  std::vector<std::vector<std::uint8_t>> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t tag = tag_of(i);
    if (drop_sub_directories && (tag == tag_exif_ifd || tag == tag_gps_ifd)) continue;
    const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(i * layout.entry_size());
    kept.emplace_back(begin, begin + layout.entry_size());
  }
  if (add_samples) {
    std::vector<std::uint8_t> entry(layout.entry_size(), 0);
    layout.put(entry.data(), 2, tag_samples_per_pixel);
    layout.put(entry.data() + 2, 2, type_short);
    layout.put(entry.data() + 4, layout.value_at() - 4, 1);
    layout.put(entry.data() + layout.value_at(), 2, 1);
    kept.push_back(std::move(entry));
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const auto &a, const auto &b) {
    return layout.get(a.data(), 2) < layout.get(b.data(), 2);
  });

  std::vector<std::uint8_t> directory(layout.count_size());
  layout.put(directory.data(), layout.count_size(), kept.size());
  for (const auto &entry : kept) directory.insert(directory.end(), entry.begin(), entry.end());
  // The next-directory offset, unchanged, keeps later pages where they were.
  directory.insert(directory.end(), next.begin(), next.end());

  const std::uint64_t directory_at = (page.size() + 1) & ~std::uint64_t{1};  // on a word
  // Past 4 GiB a classic TIFF cannot point at it: the header would point at
  // whatever lies at the cut offset.
  if (!layout.bigtiff && directory_at > classic_reach - directory.size()) {
    refusal = "a classic TIFF file this large has no room for the repair its first directory needs";
    return Mend::impossible;
  }
  view.directory_at = directory_at;
  view.directory = std::move(directory);
  point_header_at(view.directory_at);
  return Mend::mended;
}

}  // namespace

FIBITMAP *load_page(const PageSource &page, std::string &refusal, unsigned index) {
  refusal.clear();
  View view(page);
  if (mend(view, index, refusal) == Mend::impossible) return nullptr;
  FreeImageIO io{view_read, view_write, view_seek, view_tell};
  return FreeImage_LoadFromHandle(FIF_TIFF, &io, &view, TIFF_DEFAULT);
}

}  // namespace brellum
