/*
 * Turns a PagePixels into bytes and back, for a page's pixels handed back by the helper.
 * pixels_head writes only the fixed fields, with each array's presence or size rather than its
 * bytes. parse_pixels expects that head to be followed by the mask, the colour mask, the picture,
 * the text colour and the profile, in that order, with no length of their own. Each array's length
 * is derived from the head once the head has been checked against the options and the bounds, and
 * the bytes left must match their sum exactly; pixels_bytes gives the whole for a page.
 */
#include "pixels_wire.h"

#include <cmath>
#include <cstring>

#include "bytes/little_endian.h"

namespace brellum::pdf {

namespace {

// Eight bytes that open every page's pixels; this tag differs from the one in page_parts.cpp, so
// one kind of bytes is never read as the other.
constexpr char magic[8] = {'b', 'r', 'p', 'i', 'x', 'e', 'l', '1'};
// No reason the helper sends is longer, and a longer one fails before its bytes are allocated.
constexpr std::size_t most_reason = 4096;

using little_endian::put;

void put_real(std::string &out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put(out, bits, 8);
}

void put_text(std::string &out, const std::string &text) {
  put(out, text.size(), 8);
  out += text;
}

// Rows of (width + 7) / 8 bytes: a mask 10 pixels wide and 3 rows high takes 2 x 3 = 6 bytes.
std::uint64_t mask_bytes(const PagePixels &p) {
  return std::uint64_t{p.height} * ((std::uint64_t{p.width} + 7) / 8);
}

// Keeps the first failure's reason, and every read after a failure yields zeros or nothing.
class Reader {
 public:
  explicit Reader(const PartsInput &input) : input_(input), size_(input.size()) {}
  bool failed = false;
  std::string why;
  bool fail(const char *reason) {
    if (!failed) why = reason;
    failed = true;
    return false;
  }
  bool take(void *to, std::uint64_t n) {
    if (failed || size_ - at_ < n) return fail("cut short");
    if (n > 0 && !input_.read(at_, static_cast<char *>(to), static_cast<std::size_t>(n)))
      return fail("unreadable");
    at_ += n;
    return true;
  }
  std::uint64_t get(std::size_t n) {
    std::uint8_t b[8] = {};
    if (!take(b, n)) return 0;
    return little_endian::get(b, n);
  }
  double real() {
    const std::uint64_t bits = get(8);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string text() {
    const std::uint64_t n = get(8);
    if (failed) return {};
    if (n > most_reason) {
      fail("a reason longer than any the helper sends");
      return {};
    }
    std::string s(static_cast<std::size_t>(n), '\0');
    if (n > 0) take(&s[0], n);
    return s;
  }
  // Checks what is left before resizing `to`, so a size taken from the head never allocates more
  // than the input holds.
  void array(std::vector<std::uint8_t> &to, std::uint64_t n) {
    if (failed) return;
    if (size_ - at_ < n) {
      fail("cut short");
      return;
    }
    to.resize(static_cast<std::size_t>(n));
    take(to.data(), n);
  }
  bool at_end() const { return at_ == size_; }
  std::uint64_t left() const { return size_ - at_; }

 private:
  const PartsInput &input_;
  const std::uint64_t size_;
  std::uint64_t at_ = 0;
};

}  // namespace

// Each size is written as 0 when its array is empty, so parse_pixels reads a zero size as no
// array; the masks need only a flag, because their size follows from width and height.
std::string pixels_head(const PagePixels &p) {
  std::string out(magic, sizeof magic);
  const SplitReport &r = p.report;
  put(out, static_cast<std::uint8_t>(r.outcome), 1);
  put_text(out, r.reason);
  put(out, static_cast<std::uint32_t>(r.error_number), 4);
  put(out, r.depth, 4);
  put(out, p.pages_in_file, 4);
  put(out, p.width, 4);
  put(out, p.height, 4);
  put_real(out, p.x_resolution);
  put_real(out, p.y_resolution);
  put(out, p.resolution_assumed ? 1 : 0, 1);
  put(out, p.channels, 1);
  put(out, p.mask.empty() ? 0 : 1, 1);
  put(out, p.colour_mask.empty() ? 0 : 1, 1);
  put(out, p.picture.empty() ? 0 : p.picture_width, 4);
  put(out, p.picture.empty() ? 0 : p.picture_height, 4);
  put(out, p.text_colour.empty() ? 0 : p.colour_width, 4);
  put(out, p.text_colour.empty() ? 0 : p.colour_height, 4);
  put(out, p.orientation, 1);
  // Only the profile's length goes in the head; its bytes come last, after the arrays.
  put(out, p.colour_profile.size(), 8);
  return out;
}

// The head is built again only to count its bytes; the arrays' sizes are then added to it.
std::uint64_t pixels_bytes(const PagePixels &p) {
  return pixels_head(p).size() + p.mask.size() + p.colour_mask.size() + p.picture.size() +
         p.text_colour.size() + p.colour_profile.size();
}

bool parse_pixels(const PartsInput &input, const PageOptions &options, const PartsBounds &bounds,
                  PagePixels &p, std::string &error) {
  // Cleared first, so nothing from a previous page survives.
  p = PagePixels{};
  Reader r(input);
  char head[sizeof magic];
  if (!r.take(head, sizeof head) || std::memcmp(head, magic, sizeof magic) != 0) {
    error = "not a page's pixels";
    return false;
  }
  SplitReport &report = p.report;
  const std::uint64_t outcome = r.get(1);
  if (outcome > static_cast<std::uint64_t>(PageOutcome::no_memory)) r.fail("an unknown outcome");
  report.outcome = static_cast<PageOutcome>(outcome);
  report.reason = r.text();
  report.error_number = static_cast<std::int32_t>(r.get(4));
  report.depth = static_cast<unsigned>(r.get(4));
  p.pages_in_file = static_cast<unsigned>(r.get(4));
  p.width = static_cast<std::uint32_t>(r.get(4));
  p.height = static_cast<std::uint32_t>(r.get(4));
  p.x_resolution = r.real();
  p.y_resolution = r.real();
  const std::uint64_t assumed = r.get(1);
  p.channels = static_cast<unsigned>(r.get(1));
  const std::uint64_t has_mask = r.get(1), has_colour = r.get(1);
  const auto picture_width = static_cast<std::uint32_t>(r.get(4));
  const auto picture_height = static_cast<std::uint32_t>(r.get(4));
  const auto colour_width = static_cast<std::uint32_t>(r.get(4));
  const auto colour_height = static_cast<std::uint32_t>(r.get(4));
  p.orientation = static_cast<unsigned>(r.get(1));
  const std::uint64_t profile = r.get(8);
  // The raw byte stays in `assumed`, so a split page whose flag is neither 0 nor 1 fails below.
  p.resolution_assumed = assumed == 1;
  if (!r.failed && (p.orientation < 1 || p.orientation > 8)) r.fail("an unknown orientation");
  if (!r.failed && profile > bounds.most_profile_bytes)
    r.fail("a colour profile larger than its file allows");
  // A page that was not split carries only its report and page count, so any size, flag or profile
  // fails it.
  if (!r.failed && report.outcome != PageOutcome::split) {
    if ((p.width | p.height | picture_width | picture_height | colour_width | colour_height) != 0 ||
        has_mask != 0 || has_colour != 0 || profile != 0)
      r.fail("pixels of a page that was not split");
  } else if (!r.failed) {
    const bool resolution = std::isfinite(p.x_resolution) && p.x_resolution > 0 &&
                            std::isfinite(p.y_resolution) && p.y_resolution > 0;
    const bool bitonal = bitonal_depth(report.depth);
    if (!bitonal && report.depth != 8 && report.depth != 16 && report.depth != 24 &&
        report.depth != 48)
      r.fail("a depth that cannot be split");
    else if (p.width == 0 || p.height == 0 || !resolution || assumed > 1)
      r.fail("a page of no size or no resolution");
    else if ((std::uint64_t{p.width} * report.depth + 7) / 8 * p.height > bounds.most_page_bytes)
      r.fail("a page larger than its file allows");
    else if ((p.channels != 1 && p.channels != 3) || has_mask != 1 ||
             has_colour != (colour_mask_made(options) && !bitonal ? 1 : 0))
      r.fail("pixels of another kind than asked for");
    else if (bitonal &&
             ((picture_width | picture_height | colour_width | colour_height) != 0 || profile != 0))
      r.fail("a picture or colours of a bitonal page");
    else if ((picture_width | picture_height) != 0 &&
             (picture_width != picture_side(p.width, p.x_resolution, options) ||
              picture_height != picture_side(p.height, p.y_resolution, options)))
      r.fail("a picture of another size than asked for");
    else if ((colour_width | colour_height) != 0 &&
             (!colour_mask_made(options) || colour_width != colour_side(p.width) ||
              colour_height != colour_side(p.height)))
      r.fail("a text colour of another size than asked for");
  }
  // Every array's size follows from what was checked: no more is read.
  const std::uint64_t rows = has_mask == 1 && !r.failed ? mask_bytes(p) : 0;
  const std::uint64_t picture = std::uint64_t{picture_width} * picture_height * p.channels;
  const std::uint64_t colour = std::uint64_t{colour_width} * colour_height * p.channels;
  const std::uint64_t colour_rows = has_colour == 1 ? rows : 0;
  // The bytes left must equal the arrays' sum exactly: a 100 x 50 page with a mask alone leaves 13
  // x 50 = 650 bytes.
  if (!r.failed && r.left() != rows + colour_rows + picture + colour + profile)
    r.fail("bytes that are not the pixels' size");
  // After a failure, each array returns at once and stays empty.
  r.array(p.mask, rows);
  r.array(p.colour_mask, colour_rows);
  r.array(p.picture, picture);
  p.picture_width = picture_width;
  p.picture_height = picture_height;
  r.array(p.text_colour, colour);
  p.colour_width = colour_width;
  p.colour_height = colour_height;
  std::vector<std::uint8_t> profile_bytes;
  // After a failure the profile is read as 0 bytes.
  r.array(profile_bytes, r.failed ? 0 : profile);
  p.colour_profile.assign(profile_bytes.begin(), profile_bytes.end());
  // On failure the caller gets an empty PagePixels and the first reason.
  if (r.failed) {
    error = r.why;
    p = PagePixels{};
    return false;
  }
  return true;
}

}  // namespace brellum::pdf
