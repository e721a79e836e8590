// One page of a document, encoded: what the page's work hands to the
// document's assembly. Plain bytes and sizes, so that the work can run in
// another process and send its result through a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "split/split_layers.h"

namespace brellum::jbig2 {
struct PageSymbols;
}

namespace brellum::pdf {

// How the text's masks are coded.
enum class MaskCoding : std::uint8_t {
  jbig2,  // symbols shared by the pages of a run (JBIG2Decode, PDF 1.4)
  g4,     // each page alone, for readers without JBIG2 (CCITTFaxDecode)
};

// How the picture is coded.
enum class PictureCoding : std::uint8_t {
  // JPEG 2000 at the PSNR JPEG reaches at the quality asked for (JPXDecode,
  // PDF 1.5), or JPEG where that is smaller (small pictures)
  jpx,
  jpeg,  // baseline JPEG (DCTDecode)
};

enum class ImageKind : std::uint8_t {
  none = 0,
  g4_mask = 1,    // CCITT Group 4, one strip, 1 = text, coded as black
  jpeg_grey = 2,  // baseline JPEG, one component
  jpeg_rgb = 3,   // baseline JPEG, three components
  // JBIG2 without file header or end segments, 1 = text coded as black;
  // never on the wire between processes, where masks travel as pixels.
  jbig2_mask = 4,
  // JP2 files of one and three components; like JBIG2, made in the program
  // alone from the pixels a page's work hands back.
  jpx_grey = 5,
  jpx_rgb = 6,
};

struct EncodedImage {
  ImageKind kind = ImageKind::none;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bytes;
  bool present() const noexcept { return kind != ImageKind::none; }
};

struct PageParts {
  std::uint32_t width = 0;  // pixels of the page
  std::uint32_t height = 0;
  double x_resolution = 0;  // dots per inch the page is laid out at
  double y_resolution = 0;
  bool resolution_assumed = false;  // the page gave none
  // How the page is turned to be seen, as TIFF's Orientation tag: 1 as it
  // is, 3, 6 and 8 turned, 2, 4, 5 and 7 mirrored as well.
  unsigned orientation = 1;
  // The colour profile (ICC) of the picture and the text's colour, whose
  // colours it describes (profile_channels); none when the page gave none.
  std::shared_ptr<const std::string> colour_profile;
  EncodedImage mask;        // the text layer, painted black; none when it has no black pixel
  EncodedImage background;  // the picture layer; none when it is all white
  // With the text's colour: the text layer's pixels that are not near black
  // (taken out of `mask`), and the colour they are painted with. Both or neither.
  EncodedImage colour_mask;
  EncodedImage text_colour;
  // JBIG2 masks: their components until the document codes them with the
  // pages of their run (then none), and the symbols that run shares (none
  // when it shares none).
  std::shared_ptr<jbig2::PageSymbols> mask_symbols, colour_mask_symbols;
  std::shared_ptr<const std::string> jbig2_globals;
};

// A page's fate: `report.outcome` split means `parts` holds it; otherwise
// `report` says why not, in the words splitlayers uses.
struct PageResult {
  SplitReport report;
  unsigned pages_in_file = 0;  // when the file's first directory could be read
  PageParts parts;
};

// The most bytes an image of its kind and size may take, as our encoders
// make it whatever its pixels (save/coded_size.h).
std::uint64_t most_image_bytes(ImageKind kind, std::uint32_t width, std::uint32_t height);

// What parse() believes at most: the whole, and the page's pixels at its
// depth (width x height x bytes per pixel).
struct PartsBounds {
  std::uint64_t most_bytes = std::uint64_t{1} << 31;
  std::uint64_t most_page_bytes = 3'000'000'000ULL * 4;
  // A page's colour profile: bytes of its file, so no more than the file.
  std::uint64_t most_profile_bytes = std::uint64_t{1} << 24;
};

// Where parse() reads from, in steps: each length is checked against its
// bound before a byte is kept for it.
class PartsInput {
 public:
  virtual ~PartsInput() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `n` bytes at `at`, which lie within size(); false when they cannot be read.
  virtual bool read(std::uint64_t at, char *to, std::size_t n) const = 0;
};

// Bytes that stand for `result`, and back. parse() trusts nothing: it checks
// every length against what is there, against its bounds and against the
// most its image's pixels may take, every size and kind, and refuses
// trailing bytes and images of a page that was not split; false with `error`
// set when the bytes are not a result.
std::string serialise(const PageResult &result);
bool parse(const PartsInput &input, PageResult &result, std::string &error,
           const PartsBounds &bounds);
bool parse(const std::string &bytes, PageResult &result, std::string &error,
           std::size_t most_bytes = std::size_t{1} << 31);

}  // namespace brellum::pdf
