/*
 * Turns a PageResult into bytes and back, so that a page's work can hand its result across a pipe.
 * serialise appends each field it carries in a fixed order through Writer, and parse reads them
 * back in that same order through Reader. Reader checks each length and size before it keeps a
 * byte, and parse then checks the fields against one another. A Reader that has failed keeps its
 * first reason and yields zeros from then on, so parse reads straight through and looks at the
 * failure once, at the end. The field order must change in serialise and parse together.
 */
#include "page_parts.h"

#include <cmath>
#include <cstring>

#include "bytes/little_endian.h"
#include "save/coded_size.h"

namespace brellum::pdf {

namespace {

// Eight bytes that open every result; parse refuses input that does not start with them.
constexpr char magic[8] = {'b', 'r', 'p', 'a', 'g', 'e', '0', '1'};
// No reason the core gives comes near this; a longer one is no result of ours.
constexpr std::size_t most_reason = 4096;
// More pixels on a side than the core ever splits.
constexpr std::uint32_t most_side = 1u << 30;

// Appends fixed-width little-endian fields to `out`; a string goes as an 8-byte length, then its
// bytes.
class Writer {
 public:
  std::string out;
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { little_endian::put(out, v, 4); }
  void u64(std::uint64_t v) { little_endian::put(out, v, 8); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  // The double's bit pattern goes as it is, so the value comes back exactly; parse checks that it
  // is finite and positive only for a split page.
  void real(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void text(const std::string &s) {
    u64(s.size());
    out += s;
  }
  // An image goes as its kind byte, its width, its height and its bytes as a length-prefixed
  // string, the order Reader::image reads.
  void image(const EncodedImage &image) {
    u8(static_cast<std::uint8_t>(image.kind));
    u32(image.width);
    u32(image.height);
    text(image.bytes);
  }
};

// Reads the fields back one at a time from a PartsInput, never past its end.
class Reader {
 public:
  explicit Reader(const PartsInput &input) : input_(input), size_(input.size()) {}
  bool failed = false;
  std::string why;
  // The page's size, once read: no image may be larger.
  std::uint32_t page_width = 0, page_height = 0;

  // Keeps the first reason only, since later failures follow from the first and would hide it.
  bool fail(const char *reason) {
    if (!failed) why = reason;
    failed = true;
    return false;
  }
  // size_ - at_ cannot wrap, because at_ only grows after this check; once failed, every take
  // fails, so each getter built on it returns 0.
  bool take(void *to, std::size_t n) {
    if (failed || size_ - at_ < n) return fail("cut short");
    if (n > 0 && !input_.read(at_, static_cast<char *>(to), n)) return fail("unreadable");
    at_ += n;
    return true;
  }
  std::uint64_t unsigned_of(std::size_t n) {
    std::uint8_t b[8] = {};
    if (!take(b, n)) return 0;
    return little_endian::get(b, n);
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(unsigned_of(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_of(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  double real() {
    const std::uint64_t bits = unsigned_of(8);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // A length, then that many bytes: kept only once the length is within
  // `most` and within what is there.
  std::string text(std::uint64_t most, const char *too_long = "a length past the end") {
    const std::uint64_t n = unsigned_of(8);
    if (failed) return {};
    // The length is checked against `most` before any memory is taken, then against what is left,
    // so a forged length fails here instead of allocating.
    if (n > most) {
      fail(too_long);
      return {};
    }
    if (n > size_ - at_) {
      fail("a length past the end");
      return {};
    }
    std::string s(static_cast<std::size_t>(n), '\0');
    if (!take(&s[0], s.size())) return {};
    return s;
  }
  void image(EncodedImage &image) {
    // page_width and page_height stay 0 unless parse has seen a split page, so any present image
    // of another page fails the size check below; an absent image gets a bound of 0, so it can
    // carry no bytes.
    const std::uint8_t kind = u8();
    // Only kinds up to jpeg_rgb travel, so jbig2_mask and the two JPEG 2000 kinds are refused
    // here.
    if (kind > static_cast<std::uint8_t>(ImageKind::jpeg_rgb)) fail("an unknown image kind");
    image.kind = static_cast<ImageKind>(kind);
    image.width = u32();
    image.height = u32();
    if (failed) return;
    const bool present = image.present();
    if (present && (image.width == 0 || image.height == 0 || image.width > page_width ||
                    image.height > page_height)) {
      fail("an image of no size, or larger than its page");
      return;
    }
    image.bytes = text(present ? most_image_bytes(image.kind, image.width, image.height) : 0,
                       "an image larger than its pixels allow");
    if (failed) return;
    // A present image with no bytes fails here; an absent one with bytes has already failed its
    // bound of 0.
    if (present == image.bytes.empty()) fail("an image of no size or bytes");
  }
  bool at_end() const { return at_ == size_; }

 private:
  const PartsInput &input_;
  const std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// The bytes of a string.
class StringInput : public PartsInput {
 public:
  // Holds a reference to the string, which must outlive it; read does no checks of its own, and
  // Reader asks only for ranges it has checked against size().
  explicit StringInput(const std::string &bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t at, char *to, std::size_t n) const override {
    std::memcpy(to, bytes_.data() + at, n);
    return true;
  }

 private:
  const std::string &bytes_;
};

// NaN and the infinities fail, as do zero and negatives.
bool positive(double v) {
  return std::isfinite(v) && v > 0;
}

}  // namespace

// Only the report, the page count, the sizes, the resolutions and the four images travel; parse
// leaves orientation, the colour profile and the JBIG2 fields at their defaults.
std::string serialise(const PageResult &result) {
  Writer w;
  w.out.append(magic, sizeof magic);
  const SplitReport &r = result.report;
  w.u8(static_cast<std::uint8_t>(r.outcome));
  w.text(r.reason);
  w.i32(r.error_number);
  w.u32(r.depth);
  w.u32(result.pages_in_file);
  // Text first, then picture: each gets a flag byte, a reason and an error number.
  for (const LayerOutcome *layer : {&r.text, &r.picture}) {
    w.u8(layer->written ? 1 : 0);
    w.text(layer->reason);
    w.i32(layer->error_number);
  }
  const PageParts &p = result.parts;
  w.u32(p.width);
  w.u32(p.height);
  w.real(p.x_resolution);
  w.real(p.y_resolution);
  w.u8(p.resolution_assumed ? 1 : 0);
  w.image(p.mask);
  w.image(p.background);
  w.image(p.colour_mask);
  w.image(p.text_colour);
  return std::move(w.out);
}

// The bound Reader::image puts on an image's bytes, taken from save/coded_size.h for the kinds
// that travel.
std::uint64_t most_image_bytes(ImageKind kind, std::uint32_t width, std::uint32_t height) {
  switch (kind) {
    case ImageKind::none:
      return 0;
    case ImageKind::g4_mask:
      return g4_most_bytes(width, height);
    case ImageKind::jpeg_grey:
      return jpeg_most_bytes(width, height, 1);
    case ImageKind::jpeg_rgb:
      return jpeg_most_bytes(width, height, 3);
    case ImageKind::jbig2_mask:
    case ImageKind::jpx_grey:
    case ImageKind::jpx_rgb:
      return 0;  // made in the program alone, never read from another process
  }
  return 0;
}

bool parse(const std::string &bytes, PageResult &result, std::string &error,
           std::size_t most_bytes) {
  PartsBounds bounds;
  bounds.most_bytes = most_bytes;
  // All bounds except the whole's size keep their defaults.
  return parse(StringInput(bytes), result, error, bounds);
}

bool parse(const PartsInput &input, PageResult &result, std::string &error,
           const PartsBounds &bounds) {
  // Cleared first, so nothing from a previous result survives into this one.
  result = PageResult{};
  // The whole size is checked before any byte is read.
  if (input.size() > bounds.most_bytes) {
    error = "larger than any page's result";
    return false;
  }
  Reader r(input);
  char head[sizeof magic];
  if (!r.take(head, sizeof head) || std::memcmp(head, magic, sizeof magic) != 0) {
    error = "not a page's result";
    return false;
  }
  SplitReport &report = result.report;
  const std::uint8_t outcome = r.u8();
  // no_memory is the last outcome that travels; any larger byte is no outcome.
  if (outcome > static_cast<std::uint8_t>(PageOutcome::no_memory)) r.fail("an unknown outcome");
  report.outcome = static_cast<PageOutcome>(outcome);
  report.reason = r.text(most_reason);
  report.error_number = r.i32();
  report.depth = r.u32();
  result.pages_in_file = r.u32();
  for (LayerOutcome *layer : {&report.text, &report.picture}) {
    const std::uint8_t written = r.u8();
    if (written > 1) r.fail("a flag that is neither 0 nor 1");
    layer->written = written == 1;
    layer->reason = r.text(most_reason);
    layer->error_number = r.i32();
  }
  PageParts &p = result.parts;
  p.width = r.u32();
  p.height = r.u32();
  p.x_resolution = r.real();
  p.y_resolution = r.real();
  const std::uint8_t assumed = r.u8();
  if (assumed > 1) r.fail("a flag that is neither 0 nor 1");
  p.resolution_assumed = assumed == 1;
  // Only a page that was split has images, none larger than its pixels allow.
  if (!r.failed && report.outcome == PageOutcome::split) {
    // Only 8- and 24-bit pages are accepted as split here.
    if (report.depth != 8 && report.depth != 24) r.fail("a depth that cannot be split");
    // Computed in 64 bits: a 10000 x 20000 page at depth 24 takes 600,000,000 bytes, within the
    // default bound of 12,000,000,000.
    const std::uint64_t page_bytes = std::uint64_t{p.width} * p.height * (report.depth / 8);
    if (p.width > most_side || p.height > most_side || page_bytes > bounds.most_page_bytes)
      r.fail("a page larger than its file allows");
    // From here on, Reader::image bounds each image by these sides.
    r.page_width = p.width;
    r.page_height = p.height;
  }
  r.image(p.mask);
  r.image(p.background);
  r.image(p.colour_mask);
  r.image(p.text_colour);
  // The input must end after the four images.
  if (!r.failed && !r.at_end()) r.fail("bytes after the end");
  if (!r.failed && report.outcome == PageOutcome::split) {
    // A mask is either absent or Group 4 at exactly the page's size: a 2480 x 3508 page's mask is
    // 2480 x 3508.
    const auto is_mask = [&](const EncodedImage &m) {
      return !m.present() ||
             (m.kind == ImageKind::g4_mask && m.width == p.width && m.height == p.height);
    };
    // The picture and the text colour may not be Group 4, and the colour mask and the text colour
    // come both or neither.
    const bool kinds = is_mask(p.mask) && is_mask(p.colour_mask) &&
                       p.background.kind != ImageKind::g4_mask &&
                       p.text_colour.kind != ImageKind::g4_mask &&
                       p.colour_mask.present() == p.text_colour.present();
    // A split page with no present image never met the checks in Reader::image, so its size and
    // resolution are checked here.
    if (p.width == 0 || p.height == 0 || p.width > most_side || p.height > most_side ||
        !positive(p.x_resolution) || !positive(p.y_resolution) || !kinds)
      r.fail("a page of no size, no resolution or images of the wrong kind");
  }
  if (r.failed) {
    error = r.why;
    // Cleared again, so a refused input leaves the caller an empty result along with the first
    // reason.
    result = PageResult{};
    return false;
  }
  return true;
}

}  // namespace brellum::pdf
