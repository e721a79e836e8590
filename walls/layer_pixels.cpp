/*
 * Writes a FreeImage layer as one flat little-endian stream and reads it back, checking every size
 * against the layer's known shape. The stream holds a fixed head, the palette, the colour profile,
 * the tags and then the rows, which fill the last bytes of the file. put_layer_pixels is the
 * writing side. take_layer_pixels reads through a positional Reader whose failure sticks, so
 * several reads can be checked at once afterwards. layer_pixels_most_bytes gives the largest
 * stream this layout allows for a shape.
 */
#include "layer_pixels.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bytes/little_endian.h"
#include "save/coded_size.h"
#include "save/write_all.h"

namespace walls {

namespace {

using brellum::write_all;
using brellum::little_endian::put;

// Starts every stream; a file without it is rejected before any other field is read.
constexpr char magic[8] = {'b', 'r', 'l', 'a', 'y', 'e', 'r', '1'};
// The fixed part: magic, depth, size, resolution, palette's and profile's
// sizes, and the count of tags.
constexpr std::uint64_t head_bytes = sizeof magic + 1 + std::uint64_t{4} * 4 + 2 + 2 + 4 + 4;
// A tag's own fields besides its key and value.
constexpr std::uint64_t tag_head_bytes = 1 + 2 + 2 + 2 + 4 + 4;
// Keys longer than this are cut when written and rejected when read, so a written key always reads
// back.
constexpr std::size_t most_key_bytes = 256;
// Models 0 through this one are walked when writing and are the only ones accepted when reading.
constexpr int last_model = FIMD_EXIF_RAW;

// Bytes per row, rounded up to whole bytes: a 1-bit row 10 pixels wide takes (10 + 7) / 8 = 2
// bytes, and a 24-bit row 3 wide takes 9.
std::uint64_t line_bytes(const LayerShape &shape) {
  return (std::uint64_t{shape.width} * shape.bits_per_pixel + 7) / 8;
}

// Only 8-bit layers carry a palette of 256 entries; 1-bit and 24-bit ones carry none in the
// stream.
unsigned palette_entries(unsigned bits_per_pixel) {
  return bits_per_pixel == 8 ? 256 : 0;
}

// The colour profile and the tags: what the page's file carried, as FreeImage
// holds it (each tag a little longer than its entry in the file).
std::uint64_t most_metadata_bytes(std::uint64_t page_bytes) {
  // A page file of 1000 bytes allows 4000 bytes of metadata plus tiff_room.
  return 4 * page_bytes + brellum::tiff_room;
}

// Reads at its own position with pread, so the descriptor's offset plays no part. Once a read
// fails, every later take fails and get returns 0.
class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  bool failed() const { return failed_; }
  std::uint64_t at() const { return at_; }
  // Moves the position without reading; callers skip only lengths already checked against what is
  // left.
  void skip(std::uint64_t n) { at_ += n; }
  bool take(void *to, std::uint64_t n) {
    // Fails when fewer than n bytes remain before the size given at construction, so a read never
    // runs past the end.
    if (failed_ || size_ - at_ < n) return fail();
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd_, static_cast<char *>(to) + done,
                                static_cast<std::size_t>(n) - done, static_cast<off_t>(at_ + done));
      // An interrupted read is retried; end of file or an error ends the read as a failure.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail();
      done += static_cast<std::size_t>(got);
    }
    at_ += n;
    return true;
  }
  // Returns n bytes (at most 8) as one little-endian number, or 0 when they could not be read.
  std::uint64_t get(int n) {
    std::uint8_t b[8] = {};
    if (!take(b, static_cast<std::uint64_t>(n))) return 0;
    return brellum::little_endian::get(b, static_cast<std::size_t>(n));
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  int fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  bool failed_ = false;
};

struct TagDeleter {
  // Lets a unique_ptr free a tag it owns once it leaves scope.
  void operator()(FITAG *tag) const noexcept { FreeImage_DeleteTag(tag); }
};

}  // namespace

// Follows the same layout as the reader's bound: head, 4 bytes per palette entry, the metadata
// bound and the rows. An 8-bit shape thus adds 1024 palette bytes.
std::uint64_t layer_pixels_most_bytes(const LayerShape &shape) {
  return head_bytes + std::uint64_t{4} * palette_entries(shape.bits_per_pixel) +
         most_metadata_bytes(shape.page_bytes) + line_bytes(shape) * shape.height;
}

// Gathers the tags first, then writes the head and palette, the profile, the tags and the rows in
// that order. `size` is set only once the metadata has been written.
bool put_layer_pixels(int fd, FIBITMAP *layer, std::uint64_t &size) {
  const unsigned bpp = FreeImage_GetBPP(layer);
  const unsigned width = FreeImage_GetWidth(layer), height = FreeImage_GetHeight(layer);
  const unsigned entries = palette_entries(bpp);
  const FIICCPROFILE *profile = FreeImage_GetICCProfile(layer);
  // A profile counts only with both data and a nonzero size; otherwise neither it nor its flags
  // are written.
  const std::uint64_t profile_bytes =
      profile != nullptr && profile->data != nullptr && profile->size > 0 ? profile->size : 0;
  std::string tags;
  std::uint64_t count = 0;
  for (int model = 0; model <= last_model; ++model) {
    const auto which = static_cast<FREE_IMAGE_MDMODEL>(model);
    // A model without tags still yields a handle, and no tag worth reading.
    const unsigned tags_of_model = FreeImage_GetMetadataCount(which, layer);
    if (tags_of_model == 0) continue;
    FITAG *tag = nullptr;
    FIMETADATA *found = FreeImage_FindFirstMetadata(which, layer, &tag);
    if (found == nullptr) continue;
    for (unsigned n = 0; n < tags_of_model && tag != nullptr; ++n) {
      const char *key = FreeImage_GetTagKey(tag);
      const std::string name = key != nullptr ? std::string(key).substr(0, most_key_bytes) : "";
      const std::uint64_t length = FreeImage_GetTagLength(tag);
      put(tags, static_cast<std::uint64_t>(model), 1);
      put(tags, name.size(), 2);
      tags += name;
      put(tags, FreeImage_GetTagID(tag), 2);
      put(tags, static_cast<std::uint64_t>(FreeImage_GetTagType(tag)), 2);
      put(tags, FreeImage_GetTagCount(tag), 4);
      put(tags, length, 4);
      const void *value = FreeImage_GetTagValue(tag);
      if (length > 0 && value != nullptr)
        tags.append(static_cast<const char *>(value), static_cast<std::size_t>(length));
      else
        tags.append(static_cast<std::size_t>(length), '\0');
      ++count;
      // Not asked for a next tag after the last one counted; a search that ends early stops this
      // model's tags.
      if (n + 1 < tags_of_model && FreeImage_FindNextMetadata(found, &tag) == FALSE) break;
    }
    FreeImage_FindCloseMetadata(found);
  }

  std::string head(magic, sizeof magic);
  put(head, bpp, 1);
  put(head, width, 4);
  put(head, height, 4);
  put(head, FreeImage_GetDotsPerMeterX(layer), 4);
  put(head, FreeImage_GetDotsPerMeterY(layer), 4);
  put(head, entries, 2);
  // Flags are written as 0 when there is no profile.
  put(head, profile_bytes > 0 ? static_cast<std::uint16_t>(profile->flags) : 0, 2);
  put(head, profile_bytes, 4);
  put(head, count, 4);
  const RGBQUAD *palette = FreeImage_GetPalette(layer);
  for (unsigned i = 0; i < entries; ++i) {
    // Without a palette, zero entries are written so the stream keeps its length.
    const RGBQUAD c = palette != nullptr ? palette[i] : RGBQUAD{};
    head += static_cast<char>(c.rgbBlue);
    head += static_cast<char>(c.rgbGreen);
    head += static_cast<char>(c.rgbRed);
    head += static_cast<char>(c.rgbReserved);
  }
  if (!write_all(fd, head.data(), head.size()) ||
      (profile_bytes > 0 && !write_all(fd, profile->data, profile_bytes)) ||
      !write_all(fd, tags.data(), tags.size()))
    return false;
  size = head.size() + profile_bytes + tags.size();
  const unsigned line = FreeImage_GetLine(layer);
  for (unsigned y = 0; y < height; ++y) {
    if (!write_all(fd, FreeImage_GetScanLine(layer, static_cast<int>(y)), line)) return false;
    size += line;
  }
  return true;
}

// Checks the head against `shape` and the total size, reads palette, profile and tags, and
// requires that the metadata end exactly where the rows begin. Only then are the rows read into a
// new bitmap.
bool take_layer_pixels(int fd, const LayerShape &shape, brellum::Bitmap *into, std::string &why) {
  // The size comes from seeking to the end; the Reader's positional reads do not use the offset
  // this leaves.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    why = "pixels that cannot be read";
    return false;
  }
  const auto size = static_cast<std::uint64_t>(end);
  Reader in(fd, size);
  char head[sizeof magic];
  if (!in.take(head, sizeof head) || std::memcmp(head, magic, sizeof magic) != 0) {
    why = "not a layer's pixels";
    return false;
  }
  const std::uint64_t bpp = in.get(1);
  const std::uint64_t width = in.get(4), height = in.get(4);
  const auto dpm_x = static_cast<unsigned>(in.get(4)), dpm_y = static_cast<unsigned>(in.get(4));
  const std::uint64_t entries = in.get(2);
  const auto profile_flags = static_cast<WORD>(in.get(2));
  const std::uint64_t profile_bytes = in.get(4);
  const std::uint64_t tags = in.get(4);
  if (in.failed()) {
    why = "pixels cut short";
    return false;
  }
  // Depth, width, height and palette size must all be the ones the program expected, before any
  // size derived from them is trusted.
  if (bpp != shape.bits_per_pixel || width != shape.width || height != shape.height ||
      entries != palette_entries(shape.bits_per_pixel)) {
    why = "pixels of another layer than the page's";
    return false;
  }
  // Everything but the rows is metadata, within its bound; the rows are
  // exactly the layer's.
  const std::uint64_t rows = line_bytes(shape) * shape.height;
  const std::uint64_t fixed = head_bytes + 4 * entries;
  // The first test comes first, so the subtraction cannot wrap. For a 24-bit layer of 3 by 2, rows
  // are 18 bytes and the fixed part 37, so the file needs at least 55 bytes, and the metadata is
  // what remains beyond them.
  if (size < fixed + rows || size - fixed - rows > most_metadata_bytes(shape.page_bytes)) {
    why = "pixels that are not the layer's size";
    return false;
  }
  const std::uint64_t rows_at = size - rows;
  // Each tag needs at least tag_head_bytes (15) of the room left after the profile: 150 bytes
  // allow at most 10 tags.
  if (profile_bytes > rows_at - fixed ||
      tags > (rows_at - fixed - profile_bytes) / tag_head_bytes) {
    why = "metadata that is not its own size";
    return false;
  }

  brellum::Bitmap layer;
  if (into != nullptr) {
    layer.reset(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                   static_cast<int>(bpp)));
    if (!layer) throw std::bad_alloc();
    FreeImage_SetDotsPerMeterX(layer.get(), dpm_x);
    FreeImage_SetDotsPerMeterY(layer.get(), dpm_y);
  }
  RGBQUAD *palette = layer ? FreeImage_GetPalette(layer.get()) : nullptr;
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint8_t c[4] = {};
    // A failed read here is not checked now; it sticks and is caught after the tags.
    in.take(c, 4);
    if (palette != nullptr) palette[i] = RGBQUAD{c[0], c[1], c[2], c[3]};
  }
  // Overwrites whatever palette the stream carried, at index 0 black and at index 1 white.
  if (shape.bits_per_pixel == 1 && layer) {
    // The text layer's colours are the program's: black text on white.
    palette[0] = RGBQUAD{0, 0, 0, 0};
    palette[1] = RGBQUAD{255, 255, 255, 0};
  }
  if (layer && profile_bytes > 0) {
    std::vector<char> profile(static_cast<std::size_t>(profile_bytes));
    in.take(profile.data(), profile_bytes);
    FIICCPROFILE *made =
        FreeImage_CreateICCProfile(layer.get(), profile.data(), static_cast<long>(profile_bytes));
    if (made == nullptr) throw std::bad_alloc();
    made->flags = profile_flags;
  } else {
    // Stays within the metadata, since profile_bytes was bounded by it above.
    in.skip(profile_bytes);
  }
  std::string value;
  for (std::uint64_t t = 0; t < tags && !in.failed(); ++t) {
    const std::uint64_t model = in.get(1);
    const std::uint64_t key_bytes = in.get(2);
    // Sized before the check below, capped at most_key_bytes.
    std::string key(static_cast<std::size_t>(std::min<std::uint64_t>(key_bytes, most_key_bytes)),
                    '\0');
    if (key_bytes == 0 || key_bytes > most_key_bytes || model > last_model) {
      why = "a malformed tag";
      return false;
    }
    in.take(&key[0], key_bytes);
    const auto id = static_cast<WORD>(in.get(2));
    const std::uint64_t type = in.get(2);
    const auto count = static_cast<DWORD>(in.get(4));
    const std::uint64_t length = in.get(4);
    // The position is compared with rows_at first, so the subtraction cannot wrap. A value must
    // end before the rows, and the type must be one FreeImage defines, from 1 to FIDT_IFD8.
    if (in.failed() || in.at() > rows_at || length > rows_at - in.at() || type == 0 ||
        type > FIDT_IFD8) {
      why = "a malformed tag";
      return false;
    }
    if (!layer) {
      in.skip(length);
      continue;
    }
    value.resize(static_cast<std::size_t>(length));
    in.take(&value[0], length);
    // The tag is freed when this pass of the loop ends, whether the setters succeed or not.
    const std::unique_ptr<FITAG, TagDeleter> tag(FreeImage_CreateTag());
    if (!tag) throw std::bad_alloc();
    if (!FreeImage_SetTagKey(tag.get(), key.c_str()) || !FreeImage_SetTagID(tag.get(), id) ||
        !FreeImage_SetTagType(tag.get(), static_cast<FREE_IMAGE_MDTYPE>(type)) ||
        !FreeImage_SetTagCount(tag.get(), count) ||
        !FreeImage_SetTagLength(tag.get(), static_cast<DWORD>(length)) ||
        !FreeImage_SetTagValue(tag.get(), value.data()) ||
        !FreeImage_SetMetadata(static_cast<FREE_IMAGE_MDMODEL>(model), layer.get(), key.c_str(),
                               tag.get())) {
      why = "a malformed tag";
      return false;
    }
  }
  // Any gap or overlap between the last tag and the rows fails here, as does any read that failed
  // earlier.
  if (in.failed() || in.at() != rows_at) {
    why = "metadata that is not its own size";
    return false;
  }
  if (!layer) return true;
  const std::uint64_t line = line_bytes(shape);
  // Each row goes straight into the bitmap's scan line, line_bytes(shape) bytes at a time,
  // starting at rows_at.
  for (std::uint32_t y = 0; y < shape.height; ++y)
    if (!in.take(FreeImage_GetScanLine(layer.get(), static_cast<int>(y)), line)) {
      why = "pixels that cannot be read";
      return false;
    }
  *into = std::move(layer);
  return true;
}

}  // namespace walls
