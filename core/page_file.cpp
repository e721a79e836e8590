/*
 * Loads a TIFF page through FreeImage, first repairing its first directory in memory when that
 * directory lacks SamplesPerPixel for a one-sample photometric, or holds both an ICC profile and
 * EXIF or GPS sub-directory pointers. `mend` reads the header and the first directory's entries,
 * and builds a new directory with those pointers dropped or a SamplesPerPixel of 1 added, sorted
 * by tag. A View then shows FreeImage the real file with a header patched to point at that
 * directory, which is placed past the file's end. FreeImage reads the View through the four
 * `view_*` callbacks. When nothing needs repair, or the directory cannot be read, the file is
 * loaded by its path unchanged.
 */
#include "page_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace brellum {

namespace {

constexpr std::uint16_t tag_samples_per_pixel = 277;
constexpr std::uint16_t tag_photometric = 262;
constexpr std::uint16_t tag_exif_ifd = 34665;
constexpr std::uint16_t tag_gps_ifd = 34853;
constexpr std::uint16_t tag_icc_profile = 34675;
constexpr std::uint16_t type_short = 3;
constexpr std::uint64_t most_entries =
    4096;  // larger directories are left to FreeImage as they are

// Lets `File` close the stream when it leaves scope, on every return path of `load_page`.
struct FileCloser {
  void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The byte layout of a classic or big TIFF in either byte order.
struct Layout {
  bool big_endian = false;
  bool bigtiff = false;
  // Classic TIFF has an 8-byte header, a 2-byte entry count, 12-byte entries (tag 2, type 2, count
  // 4, value 4) and 4-byte offsets; BigTIFF widens these to 16, 8, 20 (2, 2, 8, 8) and 8.
  unsigned header_size() const { return bigtiff ? 16 : 8; }
  unsigned count_size() const { return bigtiff ? 8 : 2; }
  unsigned entry_size() const { return bigtiff ? 20 : 12; }
  unsigned value_at() const { return bigtiff ? 12 : 8; }  // in an entry, after tag, type, count
  unsigned offset_size() const { return bigtiff ? 8 : 4; }

  // Byte i of the result comes from p[i] in "II" files and from p[size-1-i] in "MM" files: the
  // bytes 00 2A read as 42 in "MM" order and as 10752 in "II" order.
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

bool read_at(std::FILE *file, std::uint64_t offset, void *buffer, std::size_t size) {
  // fseek takes a long, so an offset it cannot hold is refused rather than narrowed.
  if (offset > static_cast<std::uint64_t>(LONG_MAX)) return false;
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
         std::fread(buffer, 1, size, file) == size;
}

// The file as FreeImage sees it: the real bytes, a patched first-directory
// offset in the header, and the mended directory appended past the end.
struct View {
  std::FILE *file = nullptr;
  std::uint64_t file_size = 0;
  // The file's first header_size() bytes with the first-directory offset rewritten; these shadow
  // the same bytes of the real file.
  std::vector<std::uint8_t> header;
  // Where the new directory starts in the view: the file size rounded up to even.
  std::uint64_t directory_at = 0;
  std::vector<std::uint8_t> directory;
  std::uint64_t position = 0;

  // The view's length; SEEK_END seeks are measured from here.
  std::uint64_t total() const { return directory_at + directory.size(); }

  // Copies [at, at + size) of the view; false when any of it is missing.
  bool copy(std::uint64_t at, std::uint8_t *out, std::size_t size) {
    // Each pass serves as much as one region allows, in the order header, file, padding,
    // directory, so a read may span regions. The padding is at most one zero byte.
    while (size > 0) {
      std::size_t n = 0;
      if (at < header.size()) {
        n = std::min<std::uint64_t>(size, header.size() - at);
        std::memcpy(out, header.data() + at, n);
      } else if (at < file_size) {
        n = std::min<std::uint64_t>(size, file_size - at);
        if (!read_at(file, at, out, n)) return false;
      } else if (at < directory_at) {
        n = std::min<std::uint64_t>(size, directory_at - at);
        std::memset(out, 0, n);
      } else if (at < total()) {
        n = std::min<std::uint64_t>(size, total() - at);
        std::memcpy(out, directory.data() + (at - directory_at), n);
      } else {
        // Any byte at or past total() fails the whole copy.
        return false;
      }
      at += n;
      out += n;
      size -= n;
    }
    return true;
  }
};

unsigned DLL_CALLCONV view_read(void *buffer, unsigned size, unsigned count, fi_handle handle) {
  View &view = *static_cast<View *>(handle);
  // Counts whole items only. A partly copied item is not counted and does not move `position`.
  unsigned done = 0;
  for (; done < count; ++done) {
    if (!view.copy(view.position, static_cast<std::uint8_t *>(buffer) + std::size_t{done} * size,
                   size))
      break;
    view.position += size;
  }
  return done;
}

// The view is read-only: every write reports zero items.
unsigned DLL_CALLCONV view_write(void *, unsigned, unsigned, fi_handle) {
  return 0;
}

int DLL_CALLCONV view_seek(fi_handle handle, long offset, int origin) {
  View &view = *static_cast<View *>(handle);
  const std::int64_t base = origin == SEEK_SET   ? 0
                            : origin == SEEK_CUR ? static_cast<std::int64_t>(view.position)
                                                 : static_cast<std::int64_t>(view.total());
  // A seek before the start fails with -1. A seek past total() succeeds, and the read that follows
  // fails.
  if (base + offset < 0) return -1;
  view.position = static_cast<std::uint64_t>(base + offset);
  return 0;
}

long DLL_CALLCONV view_tell(fi_handle handle) {
  return static_cast<long>(static_cast<View *>(handle)->position);
}

// Builds the mended first directory into `view`; false when nothing needs mending
// or the directory cannot be read (FreeImage then reports on the file itself).
bool mend(std::FILE *file, View &view) {
  // Sized for the 16-byte BigTIFF header; the classic header needs only the first 8 bytes.
  std::uint8_t head[16];
  if (!read_at(file, 0, head, 8)) return false;
  Layout layout;
  if (head[0] == 'M' && head[1] == 'M')
    layout.big_endian = true;
  else if (head[0] != 'I' || head[1] != 'I')
    return false;
  // By the TIFF and BigTIFF formats, 42 marks a classic file and 43 a BigTIFF, whose longer header
  // is then read again in full.
  const std::uint64_t version = layout.get(head + 2, 2);
  if (version == 43) {
    layout.bigtiff = true;
    if (!read_at(file, 0, head, 16)) return false;
  } else if (version != 42) {
    return false;
  }
  // The first directory's offset follows the version at byte 4 in a classic header. In BigTIFF it
  // sits at byte 8, after the offset size and a reserved field.
  const unsigned offset_at = layout.bigtiff ? 8 : 4;
  const std::uint64_t first = layout.get(head + offset_at, layout.offset_size());

  std::uint8_t count_bytes[8];
  if (!read_at(file, first, count_bytes, layout.count_size())) return false;
  const std::uint64_t count = layout.get(count_bytes, layout.count_size());
  // An empty directory, or one over `most_entries`, is left as it is and the file is loaded by
  // path.
  if (count == 0 || count > most_entries) return false;
  // The trailing offset_size() bytes hold the next directory's offset; they are copied unchanged
  // after the entries.
  std::vector<std::uint8_t> entries(count * layout.entry_size() + layout.offset_size());
  if (!read_at(file, first + layout.count_size(), entries.data(), entries.size())) return false;

  auto tag_of = [&](std::size_t i) {
    return static_cast<std::uint16_t>(layout.get(&entries[i * layout.entry_size()], 2));
  };
  // A SHORT value sits in the first two bytes of the value field in either byte order, so reading
  // two bytes there gives the photometric.
  auto inline_short = [&](std::size_t i) {
    return layout.get(&entries[i * layout.entry_size() + layout.value_at()], 2);
  };
  bool has_samples = false, has_icc = false, has_sub_directory = false;
  // Without a photometric tag this stays at the maximum, which fails the `<= 3` test, so no entry
  // is added.
  std::uint64_t photometric = ~std::uint64_t{0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t tag = tag_of(i);
    has_samples |= tag == tag_samples_per_pixel;
    has_icc |= tag == tag_icc_profile;
    has_sub_directory |= tag == tag_exif_ifd || tag == tag_gps_ifd;
    if (tag == tag_photometric) photometric = inline_short(i);
  }
  // By the TIFF standard, photometric 0 and 1 (grey or bilevel) and 3 (palette) have one sample,
  // and 2 is RGB. Photometric 1 without tag 277 gets an entry; photometric 2 never does.
  const bool add_samples = !has_samples && photometric <= 3 && photometric != 2;
  const bool drop_sub_directories = has_icc && has_sub_directory;
  if (!add_samples && !drop_sub_directories) return false;

  std::vector<std::vector<std::uint8_t>> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t tag = tag_of(i);
    if (drop_sub_directories && (tag == tag_exif_ifd || tag == tag_gps_ifd)) continue;
    const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(i * layout.entry_size());
    kept.emplace_back(begin, begin + layout.entry_size());
  }
  if (add_samples) {
    // The entry reads tag 277, type SHORT, count 1 and value 1. The count field takes value_at()-4
    // bytes: 4 in classic, 8 in BigTIFF.
    std::vector<std::uint8_t> entry(layout.entry_size(), 0);
    layout.put(entry.data(), 2, tag_samples_per_pixel);
    layout.put(entry.data() + 2, 2, type_short);
    layout.put(entry.data() + 4, layout.value_at() - 4, 1);
    layout.put(entry.data() + layout.value_at(), 2, 1);
    kept.push_back(std::move(entry));
  }
  // TIFF directories list tags in ascending order, so the added entry is sorted into place;
  // stable_sort keeps the original order of any equal tags.
  std::stable_sort(kept.begin(), kept.end(), [&](const auto &a, const auto &b) {
    return layout.get(a.data(), 2) < layout.get(b.data(), 2);
  });

  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  if (end < 0) return false;
  view.file = file;
  view.file_size = static_cast<std::uint64_t>(end);
  // Directories start on a word boundary: a 1001-byte file puts the directory at 1002, and a
  // 1000-byte file puts it at 1000.
  view.directory_at = (view.file_size + 1) & ~std::uint64_t{1};  // directories start on a word
  view.header.assign(head, head + layout.header_size());
  // The original first directory stays in the file, but the header no longer leads to it.
  layout.put(view.header.data() + offset_at, layout.offset_size(), view.directory_at);
  view.directory.resize(layout.count_size());
  layout.put(view.directory.data(), layout.count_size(), kept.size());
  for (const auto &entry : kept)
    view.directory.insert(view.directory.end(), entry.begin(), entry.end());
  // The next-directory offset, unchanged, keeps later pages where they were.
  view.directory.insert(view.directory.end(), entries.end() - layout.offset_size(), entries.end());
  return true;
}

}  // namespace

FIBITMAP *load_page(const char *path) {
  {
    // The stream and the View live in this block until FreeImage_LoadFromHandle returns, which the
    // callbacks need. The stream is closed before any load by path.
    const File file(std::fopen(path, "rb"));
    View view;
    if (file && mend(file.get(), view)) {
      FreeImageIO io{view_read, view_write, view_seek, view_tell};
      return FreeImage_LoadFromHandle(FIF_TIFF, &io, &view, TIFF_DEFAULT);
    }
  }
  // Reached when the file cannot be opened, its directory is not read, or it needs no repair;
  // FreeImage then opens the path itself.
  return FreeImage_Load(FIF_TIFF, path, TIFF_DEFAULT);
}

}  // namespace brellum
