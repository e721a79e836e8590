/*
 * Builds the project's sentences for a damaged or undecodable page, from counts, tag values and
 * the decoder's own messages. The private helpers pick words out of decoder messages:
 * directory_fault tries the patterns that quote a tag name first, then plain phrases, and the
 * first match wins. unreadable_directory_text asks it about the last message, then the first, and
 * only when neither matches does it quote the raw last message. The other functions each turn one
 * kind of fact into a sentence.
 */
#include "read/damage_text.h"

#include <utility>

namespace brellum {

namespace {

bool has(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

// The first quoted word after `after` in `text`: the decoder quotes tag names.
std::string quoted_after(const std::string &text, const char *after) {
  const std::size_t at = text.find(after);
  if (at == std::string::npos) return {};
  const std::size_t open = text.find('"', at);
  // A missing opening quote carries npos into close, so one check covers both cases; an unclosed
  // quote also yields "".
  const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) return {};
  // For `Incorrect count for "RowsPerStrip"` this returns RowsPerStrip.
  return text.substr(open + 1, close - open - 1);
}

// The words between `from` and `to` in `text`, or "".
std::string between(const std::string &text, const char *from, const char *to) {
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return {};
  // For `Bad value 7 for "Orientation"`, between(text, "Bad value ", " for ") returns "7".
  const std::size_t begin = start + std::string(from).size();
  const std::size_t end = text.find(to, begin);
  return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

// What the decoder's complaint says about the first directory, or "" when it
// says nothing the project has words for.
std::string directory_fault(const std::string &message) {
  // Each pattern applies only when a quoted tag follows it; a message without one falls through to
  // the next pattern.
  if (const std::string tag = quoted_after(message, "Incorrect count for "); !tag.empty())
    return "the " + tag + " tag has the wrong number of values";
  if (const std::string tag = quoted_after(message, "Incompatible type for "); !tag.empty())
    return "the " + tag + " tag has the wrong type";
  if (const std::string tag = quoted_after(message, "Sanity check on size of "); !tag.empty())
    return "the " + tag + " tag claims more values than the file can hold";
  if (const std::string tag = quoted_after(message, "IO error during reading of "); !tag.empty())
    return "the values of the " + tag + " tag lie outside the file";
  if (const std::string tag = quoted_after(message, "missing required "); !tag.empty())
    return "the first directory has no " + tag + " tag";
  if (const std::string tag = quoted_after(message, "Bad value "); !tag.empty()) {
    const std::string value = between(message, "Bad value ", " for ");
    return "the " + tag + " tag has a value that cannot be (" + value + ")";
  }
  // Phrase checks come after the tag patterns, so a message naming a tag gets the more precise
  // sentence.
  if (has(message, "Cannot read TIFF header")) return "the file ends inside its header";
  if (has(message, "Sanity check on directory count"))
    return "there is no directory where the header points";
  if (has(message, "Seek error accessing TIFF directory"))
    return "the first directory lies outside the file";
  if (has(message, "Can not read TIFF directory") || has(message, "Cannot read TIFF directory"))
    return "the first directory is cut short";
  if (has(message, "Computed scanline size is zero") || has(message, "zero strip size"))
    return "the page's rows hold no bytes";
  if (has(message, "zero number of strips")) return "the page has no strips";
  return {};
}

}  // namespace

std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Commas go in from the right: "1234567" becomes "1234,567", then "1,234,567"; three digits or
  // fewer get none.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string rows_cut_short_text(bool tiled, std::uint64_t index, std::uint64_t chunks,
                                std::uint64_t holds, std::uint64_t needs) {
  // The index is shown 1-based, and "byte" is singular only when exactly one byte is held.
  return std::string(tiled ? "tile " : "strip ") + grouped(index + 1) + " of " + grouped(chunks) +
         " is cut short (it holds " + grouped(holds) + (holds == 1 ? " byte" : " bytes") +
         ", its rows need " + grouped(needs) + ")";
}

std::string unreadable_directory_text(const std::string &first_message,
                                      const std::string &last_message) {
  std::string fault = directory_fault(last_message);
  if (fault.empty()) fault = directory_fault(first_message);
  if (!fault.empty()) return "damaged: " + fault;
  // Without a known fault, the decoder's last words are kept so the text still says something.
  return "damaged: the first directory cannot be read (" + last_message + ")";
}

std::string undecodable_data_text(const std::string &decoder_error) {
  // "Sorry, can not handle image with Samples/pixel=5 ...": no damage, a
  // layout the decoder's colour conversion does not take.
  const std::string sorry = "Sorry, can not handle image";
  if (const std::size_t at = decoder_error.find(sorry); at != std::string::npos) {
    const std::string detail = decoder_error.substr(at + sorry.size());
    // rfind at position 0 tests for a leading " with ", and substr(6) drops those six characters,
    // leaving "(Samples/pixel=5 ...)"; any other tail is left out.
    return "the decoder cannot convert the page's samples to colours" +
           (detail.rfind(" with ", 0) == 0 ? " (" + detail.substr(6) + ")" : std::string());
  }
  // "Read error at scanline 7; got 10 bytes, expected 64": the data ends early.
  if (has(decoder_error, "Read error") && has(decoder_error, "got "))
    return "damaged: the pixel data is cut short (" + decoder_error + ")";
  // Any other error is quoted whole, as damage.
  return "damaged: the pixel data cannot be decoded (" + decoder_error + ")";
}

std::string unconvertible_colours_text(int photometric, unsigned samples_per_pixel) {
  // most starts at 0xffff so that, unless a case lowers it, only the lower bound limits the
  // samples.
  unsigned least = 0, most = 0xffff;  // the samples the value fits
  switch (photometric) {
    case -1:  // none: the decoder guesses from the samples
    case 8:   // the Lab spaces, which the decoder refuses with its own words
    case 9:
    case 10:
      return {};
    case 0:  // min-is-white
    case 1:  // min-is-black
      least = 1;
      break;
    case 2:  // RGB
    case 6:  // YCbCr
      least = 3;
      break;
    case 3:  // palette
      // A palette fits exactly one sample: with 3 samples the text ends
      // "(PhotometricInterpretation=3 with 3 samples per pixel)".
      least = most = 1;
      break;
    case 5:  // separated: CMYK
      least = 4;
      break;
    // Any value not listed here, such as 21, is refused whatever the sample count.
    default:
      return "the decoder cannot convert the page's samples to colours "
             "(PhotometricInterpretation=" +
             std::to_string(photometric) + ")";
  }
  if (samples_per_pixel >= least && samples_per_pixel <= most) return {};
  return "the decoder cannot convert the page's samples to colours (PhotometricInterpretation=" +
         std::to_string(photometric) + " with " + std::to_string(samples_per_pixel) +
         (samples_per_pixel == 1 ? " sample" : " samples") + " per pixel)";
}

std::string undecodable_scheme_text(unsigned scheme) {
  // Several numbers share a name (Deflate, JPEG XL), so the text names the scheme rather than the
  // number.
  static const std::pair<unsigned, const char *> names[] = {
      {2, "CCITT RLE"},      {3, "CCITT Group 3"}, {4, "CCITT Group 4"},   {5, "LZW"},
      {6, "old-style JPEG"}, {7, "JPEG"},          {8, "Deflate"},         {32766, "NeXT"},
      {32771, "CCITT RLEW"}, {32773, "PackBits"},  {32809, "ThunderScan"}, {32909, "PixarLog"},
      {32946, "Deflate"},    {34661, "JBIG"},      {34676, "SGILog"},      {34677, "SGILog24"},
      {34712, "JPEG 2000"},  {34887, "LERC"},      {34892, "lossy JPEG"},  {34925, "LZMA"},
      {50000, "ZSTD"},       {50001, "WebP"},      {50002, "JPEG XL"},     {52546, "JPEG XL"},
  };
  // Linear search; the first entry with the number gives the name.
  for (const auto &[number, name] : names)
    if (number == scheme)
      return std::string("compressed with ") + name + ", which this build cannot decode";
  // A number not in the table is quoted as it stands.
  return "compressed with scheme " + std::to_string(scheme) +
         ", which this build does not know and cannot decode";
}

}  // namespace brellum
