// The helper's report as the program reads it: what a taken-over helper
// could send is refused unless it is one well-formed report that fits what
// was asked, and its words reach the terminal without control characters.
#include "report_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "words/report_text.h"

namespace {

using brellum::LayerOutcome;
using brellum::LayerSizes;
using brellum::PageOutcome;
using brellum::SplitReport;

SplitReport split_report() {
  SplitReport report;
  report.outcome = PageOutcome::split;
  report.depth = 24;
  report.pages_left_out = 2;
  report.text = {true, "", 0};
  report.picture = {false, "File too large", 27};
  return report;
}

// Returns "" when the bytes decode as a report that fits `wanted`, and otherwise the decoder's
// stated reason, so each case below can compare one string. The default `Wanted` asks for nothing
// beyond what the report itself must satisfy.
std::string decode_why(const std::string &bytes, walls::Wanted wanted = {}) {
  SplitReport report;
  LayerSizes sizes;
  std::string why;
  return walls::decode_report(bytes, wanted, report, sizes, why) ? "" : why;
}

// A report changed at one byte.
std::string with_byte(std::string bytes, std::size_t at, char value) {
  // `at` throws on an offset past the end rather than writing outside the string, so a wrong
  // offset fails the test loudly.
  bytes.at(at) = value;
  return bytes;
}

}  // namespace

// Encodes four reports of different outcomes and decodes each one with no demands. Every field
// must come back exactly as it was sent.
TEST(ReportWire, WhatTheHelperSaysComesBackAsItWasSaid) {
  SplitReport left_alone;
  left_alone.outcome = PageOutcome::left_alone;
  left_alone.depth = 16;
  SplitReport unreadable;
  // Only a reason is set, so the outcome stays at its default; the refusal cases below treat a
  // default report as an unreadable page, which must carry a reason.
  unreadable.reason = "damaged: strip 3 is cut short";
  SplitReport no_memory;
  no_memory.outcome = PageOutcome::no_memory;
  no_memory.reason = "not enough memory for the text layer";
  no_memory.error_number = 12;
  no_memory.depth = 8;
  no_memory.pages_left_out = 2;  // the page was read, its file's pages counted
  for (const SplitReport &sent : {split_report(), left_alone, unreadable, no_memory}) {
    const bool split = sent.outcome == PageOutcome::split;
    // Sizes are chosen to fit each outcome, since the decoder refuses sizes that do not. The text
    // size is non-zero only for a written text layer, and the 40 by 30 page size is set only for a
    // split page.
    const LayerSizes sent_sizes{sent.text.written ? 1234u : 0u, 0, split ? 40u : 0u,
                                split ? 30u : 0u};
    SplitReport got;
    LayerSizes sizes;
    std::string why;
    ASSERT_TRUE(walls::decode_report(walls::encode_report(sent, sent_sizes), {}, got, sizes, why))
        << why;
    EXPECT_EQ(got.outcome, sent.outcome);
    EXPECT_EQ(got.reason, sent.reason);
    EXPECT_EQ(got.error_number, sent.error_number);
    EXPECT_EQ(got.depth, sent.depth);
    EXPECT_EQ(got.pages_left_out, sent.pages_left_out);
    // Both layers are checked field by field with the same three comparisons.
    for (const auto &[a, b] : {std::pair<LayerOutcome, LayerOutcome>{got.text, sent.text},
                               std::pair<LayerOutcome, LayerOutcome>{got.picture, sent.picture}}) {
      EXPECT_EQ(a.written, b.written);
      EXPECT_EQ(a.reason, b.reason);
      EXPECT_EQ(a.error_number, b.error_number);
    }
    EXPECT_EQ(sizes.text, sent_sizes.text);
    EXPECT_EQ(sizes.width, sent_sizes.width);
    EXPECT_EQ(sizes.height, sent_sizes.height);
  }
}

TEST(ReportWire, AnythingButOneWellFormedReportIsRefused) {
  // This valid report is the base that most cases below alter by one byte.
  const std::string good = walls::encode_report(split_report(), {1234, 0, 40, 30});
  ASSERT_EQ(decode_why(good), "");
  // Offsets: magic 0-3, outcome 4, errno 5-8, depth 9-12, further pages
  // 13-16, reason's length 17-18; then the text layer: written 19, errno
  // 20-23, size 24-31, reason's length 32-33; then the picture layer at 34;
  // the page's width and height in the last 8 bytes.
  SplitReport long_reason;
  // Builds a reason one byte longer than allowed while keeping the report's framing consistent.
  // The length field at bytes 17 and 18 is set to max_reason_bytes + 1, low byte first, and one
  // extra byte is inserted at 19, where the reason starts. The only fault left is the length
  // itself.
  long_reason.reason = std::string(walls::max_reason_bytes, 'x');
  std::string too_long = walls::encode_report(long_reason, {});
  too_long[17] = static_cast<char>((walls::max_reason_bytes + 1) & 0xFF);
  too_long[18] = static_cast<char>((walls::max_reason_bytes + 1) >> 8);
  too_long.insert(19, "x");
  // Each case gives the bytes, the demands the caller makes, and the exact reason the decoder must
  // give, where "" means the report is accepted.
  const struct {
    const char *what;
    std::string bytes;
    walls::Wanted wanted;
    std::string why;
  } cases[] = {
      {"nothing", "", {}, "no report"},
      {"another magic", with_byte(good, 3, '2'), {}, "not a report"},
      {"more than fits one write",
       good + std::string(walls::max_report_bytes, '\0'),
       {},
       "not a report"},
      {"cut short", good.substr(0, good.size() - 1), {}, "a report cut short"},
      {"cut in its header", good.substr(0, 10), {}, "a report cut short"},
      {"two reports", good + good, {}, "more than one report"},
      {"a split page of no width",
       walls::encode_report(split_report(), {1234, 0, 0, 30}),
       {},
       "a page size that does not fit its outcome"},
      {"a split page of more pixels than any page",
       walls::encode_report(split_report(), {1234, 0, 60000, 60000}),
       {},
       "a page size that does not fit its outcome"},
      {"an unreadable page with a size",
       [] {
         SplitReport r;
         r.reason = "damaged";
         const std::string bytes = walls::encode_report(r, {});
         // The last 8 bytes hold the width and height, so this sets the width's first byte to 1.
         // An unreadable page then claims a page size, which it may not.
         return with_byte(bytes, bytes.size() - 8, 1);
       }(),
       {},
       "a page size that does not fit its outcome"},
      {"an unknown outcome", with_byte(good, 4, 9), {}, "a malformed outcome of the page"},
      {"an errno no system has", with_byte(good, 8, 1), {}, "a malformed outcome of the page"},
      {"a split page of 16 bits", with_byte(good, 9, 16), {}, "a depth that cannot be split"},
      {"a split page with a reason",
       walls::encode_report(
           [] {
             SplitReport r = split_report();
             r.reason = "odd";
             return r;
           }(),
           {1234, 0, 40, 30}),
       {},
       "a malformed outcome of the page"},
      {"an unreadable page without a reason",
       walls::encode_report(SplitReport{}, {}),
       {},
       "a malformed outcome of the page"},
      {"a reason longer than any sent", too_long, {}, "a reason longer than any the helper sends"},
      {"written twice over", with_byte(good, 19, 2), {}, "a malformed outcome of the text layer"},
      {"written, of no size",
       walls::encode_report(split_report(), {0, 0, 40, 30}),
       {},
       "a malformed outcome of the text layer"},
      {"not written, without a reason",
       walls::encode_report(
           [] {
             SplitReport r = split_report();
             r.picture.reason.clear();
             return r;
           }(),
           {1234, 0, 40, 30}),
       {},
       "the picture layer not written, without a reason"},
      // Three pages (two left out): a file of 26 bytes could hold them.
      {"as many pages as the file can hold", good, {true, true, 26}, ""},
      {"more pages than the file can hold",
       good,
       {true, true, 25},
       "more pages than the file can hold"},
      {"4,294,967,295 further pages of 37.6 KB",
       walls::encode_report(
           [] {
             SplitReport r = split_report();
             r.pages_left_out = 4'294'967'295u;
             return r;
           }(),
           {1234, 0}),
       {true, true, 37'600},
       "more pages than the file can hold"},
      {"a layer that was not asked for",
       good,
       {false, true},
       "an outcome of the text layer, which was not asked for"},
      {"a layer of a page left alone",
       walls::encode_report(
           [] {
             SplitReport r = split_report();
             r.outcome = PageOutcome::left_alone;
             r.depth = 16;
             r.pages_left_out = 0;
             r.picture = {};
             return r;
           }(),
           {1234, 0, 40, 30}),
       {},
       "an outcome of the text layer, which was not asked for"},
  };
  // The case name is printed on failure, so a wrong reason points straight at its case.
  for (const auto &c : cases) EXPECT_EQ(decode_why(c.bytes, c.wanted), c.why) << c.what;
}

// Checks that clean_text drops control and formatting characters and invalid UTF-8, turns line
// breaks and tabs into single spaces, and trims the ends.
TEST(ReportWire, WordsAreCleanedForOneLineOfATerminal) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"plain words: 100%", "plain words: 100%"},
      {"\x1b[2J\x1b]0;title\x07gone", "[2J]0;titlegone"},       // escape sequences lose ESC, BEL
      {"one\nline\rafter\tanother", "one line after another"},  // no line of its own
      {"  padded     with\r\n spaces \t", "padded with spaces"},
      {"del\x7f", "del"},
      {"\xc2\x9b"
       "31m",
       "31m"},  // C1 CSI
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84"},
      {"\xe2\x80\xae"
       "desrever",
       "desrever"},  // right-to-left override
      {"line\xe2\x80\xa8"
       "separator",
       "line separator"},
      {"\xc0\xaf overlong", "overlong"},
      {"\xed\xa0\x80 surrogate", "surrogate"},
      {"\xf4\x90\x80\x80 beyond", "beyond"},
      {"cut \xe2\x82", "cut"},
      {"stray \x80\xbf continuation", "stray continuation"},
  };
  for (const auto &c : cases) EXPECT_EQ(walls::clean_text(c.in), c.out) << c.in;
  // The length 8 is passed explicitly because a plain literal would end at the NUL, and the byte
  // after it would never reach clean_text.
  EXPECT_EQ(walls::clean_text(std::string("nul\0byte", 8)), "nulbyte");
  // Long words are cut to the longest reason, at a character's end.
  const std::string most(brellum::most_reason_bytes, 'x');
  // A text of exactly most_reason_bytes bytes is the largest that passes unchanged.
  EXPECT_EQ(walls::clean_text(most), most);
  // One byte over the limit gets cut. The kept text plus "..." is exactly most_reason_bytes long,
  // which is why three bytes of the x's give way to the dots.
  EXPECT_EQ(walls::clean_text(most + "y"), most.substr(3) + "...");
  // The 500 leading spaces are trimmed away first, leaving 200 euro signs of 3 bytes each (600
  // bytes).
  const std::string euros = walls::clean_text(std::string(500, ' ') + [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "\xe2\x82\xac";
    return text;
  }());
  // 132 whole euro signs (396 bytes) plus "..." give 399 bytes. The cut falls at a character's
  // end, never inside a 3-byte sign, so this length shows where it lands.
  EXPECT_EQ(euros.size(), 3 * 132 + 3);
  EXPECT_EQ(euros.substr(euros.size() - 6), "\xe2\x82\xac...");
}
