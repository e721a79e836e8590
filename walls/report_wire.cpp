/*
 * Encodes the split's report as one record: a magic, the page's outcome, errno, depth, pages left
 * out and reason, then each layer's outcome, then the page's width and height. decode_report reads
 * it through a bounds-checked Reader whose failure sticks, and checks each field against what was
 * asked. It tells a record cut short from one that is malformed. page_outcome_fault holds the
 * checks that the PDF runner also applies to its pixels' report.
 */
#include "report_wire.h"

#include <cstdint>

#include "bytes/little_endian.h"
#include "read/page_probe_types.h"
#include "read/page_size.h"
#include "words/report_text.h"

namespace walls {

namespace {

constexpr char magic[4] = {'S', 'L', 'R', '1'};
// errno values are small; anything larger is no errno at all.
constexpr std::uint32_t max_error_number = 4095;

using brellum::little_endian::put;

void put_text(std::string &out, const std::string &text) {
  // Cut to max_reason_bytes, so the 2-byte length always fits.
  const std::string kept = text.substr(0, max_reason_bytes);
  put(out, kept.size(), 2);
  out += kept;
}

// Written flag (1 byte), errno (4), size (8, zero unless written), then the reason.
void put_layer(std::string &out, const brellum::LayerOutcome &layer, std::uint64_t size) {
  put(out, layer.written ? 1 : 0, 1);
  put(out, static_cast<std::uint32_t>(layer.error_number), 4);
  put(out, layer.written ? size : 0, 8);
  put_text(out, layer.reason);
}

class Reader {
 public:
  explicit Reader(const std::string &bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == bytes_.size(); }

  std::uint64_t get(int size) {
    // Fails when fewer than `size` bytes remain; after that every get returns 0.
    if (!ok_ || bytes_.size() - at_ < static_cast<std::size_t>(size)) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t value =
        brellum::little_endian::get(bytes_.data() + at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return value;
  }

  bool too_long() const { return too_long_; }

  std::string text() {
    const std::uint64_t size = get(2);
    // Remembered apart from the failure, so that an over-long reason is reported as such and not
    // as a cut-short record.
    too_long_ = too_long_ || size > max_reason_bytes;
    if (!ok_ || size > max_reason_bytes || bytes_.size() - at_ < size) {
      ok_ = false;
      return {};
    }
    std::string raw = bytes_.substr(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return clean_text(raw);
  }

 private:
  const std::string &bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
  bool too_long_ = false;
};

bool error_number(Reader &in, int &out) {
  const std::uint64_t value = in.get(4);
  // Stored even when out of range; the caller uses the returned flag to reject it.
  out = static_cast<int>(value);
  return value <= max_error_number;
}

// Reads one layer's outcome: why it does not fit what was asked and what the
// page became, or nothing when it fits or the report was cut short (which
// the caller tells apart).
std::string read_layer(Reader &in, bool wanted, bool split, brellum::LayerOutcome &layer,
                       std::uint64_t &size, const char *name) {
  // All four fields are read before any check, so a short record is noticed once at its end.
  const std::uint64_t written = in.get(1);
  const bool number_ok = error_number(in, layer.error_number);
  size = in.get(8);
  layer.reason = in.text();
  layer.written = written == 1;
  if (!in.ok()) return {};
  const std::string which = std::string("the ") + name + " layer";
  if (written > 1 || !number_ok) return "a malformed outcome of " + which;
  // A layer not asked for, or any layer of a page not split, must be all empty. A written layer
  // needs a size and neither reason nor errno. An unwritten one needs a reason and a size of 0,
  // and may carry an errno.
  if (!split || !wanted) {
    if (layer.written || !layer.reason.empty() || layer.error_number != 0 || size != 0)
      return "an outcome of " + which + ", which was not asked for";
  } else if (layer.written) {
    if (!layer.reason.empty() || layer.error_number != 0 || size == 0)
      return "a malformed outcome of " + which;
  } else if (layer.reason.empty() || size != 0) {
    return which + " not written, without a reason";
  }
  return {};
}

}  // namespace

std::string encode_report(const brellum::SplitReport &report, const brellum::LayerSizes &sizes) {
  std::string out(magic, sizeof magic);
  put(out, static_cast<std::uint8_t>(report.outcome), 1);
  put(out, static_cast<std::uint32_t>(report.error_number), 4);
  put(out, report.depth, 4);
  put(out, report.pages_left_out, 4);
  put_text(out, report.reason);
  put_layer(out, report.text, sizes.text);
  put_layer(out, report.picture, sizes.picture);
  const bool split = report.outcome == brellum::PageOutcome::split;
  // Width and height go out as 0 unless the page was split, matching what the decoder demands.
  put(out, split ? sizes.width : 0, 4);
  put(out, split ? sizes.height : 0, 4);
  return out;
}

bool decode_report(const std::string &bytes, const Wanted &wanted, brellum::SplitReport &report,
                   brellum::LayerSizes &sizes, std::string &why) {
  report = {};
  sizes = {};
  why.clear();
  if (bytes.empty()) {
    why = "no report";
    return false;
  }
  // Longer than one pipe write, or without the magic, is not a report; a record shorter than the
  // magic fails the comparison.
  if (bytes.size() > max_report_bytes || bytes.compare(0, sizeof magic, magic, sizeof magic) != 0) {
    why = "not a report";
    return false;
  }
  Reader in(bytes);
  // Skips the magic, already compared above.
  in.get(sizeof magic);
  const std::uint64_t outcome = in.get(1);
  error_number(in, report.error_number);
  report.depth = static_cast<unsigned>(in.get(4));
  report.pages_left_out = static_cast<unsigned>(in.get(4));
  report.reason = in.text();
  using brellum::PageOutcome;
  // Checks the outcome only if the fixed part was read in full; otherwise it goes on, and the
  // short record is reported at the end.
  if (in.ok()) {
    // Any value past no_memory is not an outcome.
    if (outcome > static_cast<std::uint64_t>(PageOutcome::no_memory)) {
      why = "a malformed outcome of the page";
      return false;
    }
    report.outcome = static_cast<PageOutcome>(outcome);
    why = page_outcome_fault(report, wanted.page_bytes);
    if (!why.empty()) return false;
  }
  const bool split = report.outcome == PageOutcome::split;
  why = read_layer(in, wanted.text, split, report.text, sizes.text, "text");
  if (why.empty())
    why = read_layer(in, wanted.picture, split, report.picture, sizes.picture, "picture");
  if (!why.empty()) return false;
  // The page's pixels, which bound its layers: none unless it was split.
  sizes.width = static_cast<std::uint32_t>(in.get(4));
  sizes.height = static_cast<std::uint32_t>(in.get(4));
  // A split page needs nonzero width and height whose product is at most max_page_pixels; any
  // other page must send 0 for both.
  if (in.ok() && (split ? sizes.width == 0 || sizes.height == 0 ||
                              std::uint64_t{sizes.width} * sizes.height > brellum::max_page_pixels
                        : sizes.width != 0 || sizes.height != 0)) {
    why = "a page size that does not fit its outcome";
    return false;
  }
  if (!in.ok()) {
    why = in.too_long() ? "a reason longer than any the helper sends" : "a report cut short";
    return false;
  }
  // Bytes left after a complete record mean more than one was sent.
  if (!in.at_end()) {
    why = "more than one report";
    return false;
  }
  return true;
}

std::string page_outcome_fault(const brellum::SplitReport &report, std::uint64_t page_bytes,
                               bool document_page) {
  using brellum::PageOutcome;
  if (report.error_number < 0 || report.error_number > static_cast<int>(max_error_number))
    return "a malformed outcome of the page";
  if (!document_page && report.outcome == PageOutcome::split && report.depth != 8 &&
      report.depth != 24)
    return "a depth that cannot be split";
  // Pages left out must be fewer than a file of page_bytes can hold; with that count N, at most N
  // - 1 may be left out.
  if (report.pages_left_out != 0 && report.pages_left_out >= brellum::most_directories(page_bytes))
    return "more pages than the file can hold";
  const bool failed =
      report.outcome == PageOutcome::unreadable || report.outcome == PageOutcome::no_memory;
  // A page short of memory for its text layer was read, and its file's
  // pages counted.
  const bool read =
      report.outcome == PageOutcome::split || report.outcome == PageOutcome::no_memory;
  // A reason exactly when the page failed. An errno only on failure. Pages left out only when the
  // page was read, which here means split or no_memory.
  if (failed != !report.reason.empty() || (!failed && report.error_number != 0) ||
      (!read && report.pages_left_out != 0))
    return "a malformed outcome of the page";
  return {};
}

std::string clean_text(const std::string &text) {
  return brellum::one_line(text);
}

}  // namespace walls
