#include "page_encoder.h"

#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "find_ink.h"
#include "jpeg.h"
#include "jpx.h"
#include "mask_coding.h"
#include "picture_filter.h"
#include "read/decoder_messages.h"
#include "read/read_page.h"
#include "read/tiff_directory.h"
#include "split/pixel_pass.h"
#include "split/text_layer.h"

namespace brellum::pdf {

static_assert(text_colour_reduction % 8 == 0,
              "a block of the ink's colour is whole bytes of a row");

namespace {

// The colour of each value of an 8-bit page, as FreeImage shows it.
struct Palette {
  std::array<std::array<std::uint8_t, 3>, 256> rgb{};
  bool grey = true;  // every value a grey: one channel is enough
};

Palette palette_of(FIBITMAP *page) {
  Palette p;
  p.rgb = value_colours(page);
  for (const std::array<std::uint8_t, 3> &c : p.rgb)
    p.grey = p.grey && c[0] == c[1] && c[1] == c[2];
  return p;
}

// The picture pixels of one row of the page into the reduction.
void add_picture_row(const std::uint8_t *row, std::uint32_t width, const RowRule &rule,
                     const Palette &palette, MaskedReduction &picture) {
  if (rule.bytes_per_pixel == 3) {
    for (std::uint32_t x = 0; x < width; ++x, row += 3)
      if (!is_text(row, rule))
        picture.add_rgb(x, row[FI_RGBA_RED], row[FI_RGBA_GREEN], row[FI_RGBA_BLUE]);
  } else if (picture.channels() == 1) {
    for (std::uint32_t x = 0; x < width; ++x)
      if (!is_text(row + x, rule)) picture.add_grey(x, palette.rgb[row[x]][0]);
  } else {
    for (std::uint32_t x = 0; x < width; ++x)
      if (!is_text(row + x, rule)) picture.add(x, palette.rgb[row[x]].data());
  }
}

// Moves the text layer's pixels that are not near black, as the page had
// them, from `bits` into `colour_bits` (both 1 = not painted) and their
// colours into the reduction: the black ones stay exactly black.
void split_colour_row(const std::uint8_t *original, std::uint8_t *bits, std::uint8_t *colour_bits,
                      std::uint32_t width, const RowRule &rule, const Palette &palette,
                      MaskedReduction &colour) {
  const std::size_t bytes = (std::size_t{width} + 7) / 8;
  std::fill(colour_bits, colour_bits + bytes, 0xFF);
  for (std::uint32_t i = 0; i < bytes; ++i) {
    if (bits[i] == 0xFF) continue;
    for (std::uint32_t x = 8 * i; x < std::min(width, 8 * i + 8); ++x) {
      const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
      if (bits[i] & bit) continue;
      std::uint8_t rgb[3];
      if (rule.bytes_per_pixel == 3) {
        const std::uint8_t *p = original + 3 * std::size_t{x};
        rgb[0] = p[FI_RGBA_RED];
        rgb[1] = p[FI_RGBA_GREEN];
        rgb[2] = p[FI_RGBA_BLUE];
      } else {
        std::copy(palette.rgb[original[x]].begin(), palette.rgb[original[x]].end(), rgb);
      }
      if (rgb[0] < black_ink_below && rgb[1] < black_ink_below && rgb[2] < black_ink_below)
        continue;
      bits[i] = static_cast<std::uint8_t>(bits[i] | bit);
      colour_bits[i] = static_cast<std::uint8_t>(colour_bits[i] & ~bit);
      if (colour.channels() == 1)
        colour.add_grey(x, rgb[0]);
      else
        colour.add(x, rgb);
    }
  }
  colour.end_row();
}

ImageKind jpeg_kind(unsigned channels) {
  return channels == 1 ? ImageKind::jpeg_grey : ImageKind::jpeg_rgb;
}

ImageKind jpx_kind(unsigned channels) {
  return channels == 1 ? ImageKind::jpx_grey : ImageKind::jpx_rgb;
}

// Where the pass's rows of bits go: straight into the coders, or kept.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void mask_row(const std::uint8_t *bits) = 0;
  virtual void colour_row(const std::uint8_t *bits) = 0;
};

class KeptRows : public RowSink {
 public:
  explicit KeptRows(PagePixels &pixels) : pixels_(pixels) {}
  void mask_row(const std::uint8_t *bits) override {
    pixels_.mask.insert(pixels_.mask.end(), bits, bits + row_bytes());
  }
  void colour_row(const std::uint8_t *bits) override {
    pixels_.colour_mask.insert(pixels_.colour_mask.end(), bits, bits + row_bytes());
  }

 private:
  std::size_t row_bytes() const { return (std::size_t{pixels_.width} + 7) / 8; }
  PagePixels &pixels_;
};

class CodedRows : public RowSink {
 public:
  CodedRows(std::uint32_t width, std::uint32_t height, const PageOptions &options, bool colour)
      : mask(width, height, options.mask),
        colour_mask(colour ? std::make_unique<MaskCoder>(width, height, options.mask) : nullptr) {}
  void mask_row(const std::uint8_t *bits) override { mask.add_row(bits); }
  void colour_row(const std::uint8_t *bits) override { colour_mask->add_row(bits); }
  MaskCoder mask;
  std::unique_ptr<MaskCoder> colour_mask;
};

bool any_black(const std::vector<std::uint8_t> &bits, std::uint32_t width) {
  const std::size_t row = (std::size_t{width} + 7) / 8;
  const auto last = static_cast<std::uint8_t>(width % 8 == 0 ? 0xFF : 0xFF00u >> (width % 8));
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (static_cast<std::uint8_t>(~bits[i]) & (i % row == row - 1 ? last : 0xFF)) return true;
  return false;
}

// The ink's pass: the mask's rows, split into ink painted exactly black and
// ink painted in its colour (or all black), to `sink`; the ink's colour and
// the picture the mask leaves into `pixels`.
void ink_pass(FIBITMAP *page, const PageOptions &options, PagePixels &pixels, RowSink &sink) {
  const ink::PageView view = ink::view_of(page);
  ink::InkOptions found;
  found.resolution = std::min(pixels.x_resolution, pixels.y_resolution);
  found.black_below = options.grey_below;
  const ink::InkMask mask = ink::find_ink(view, found);
  pixels.channels = view.grey ? 1 : 3;

  const std::size_t bytes = (std::size_t{pixels.width} + 7) / 8;
  std::vector<std::uint8_t> bits(bytes), colour_bits(bytes);
  if (options.black_text) {
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
      const std::uint8_t *ink = mask.row(y);
      for (std::size_t i = 0; i < bytes; ++i) bits[i] = static_cast<std::uint8_t>(~ink[i]);
      sink.mask_row(bits.data());
    }
  } else {
    ink::InkColour colour = ink::ink_colour(view, mask, text_colour_reduction);
    bool coloured = false;
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
      const std::uint8_t *ink = mask.row(y);
      for (std::size_t i = 0; i < bytes; ++i) {
        // A block of the colour covers whole bytes of a row: 8 pixels.
        const bool black = ink[i] == 0 || colour.black_at(static_cast<std::uint32_t>(8 * i), y);
        bits[i] = static_cast<std::uint8_t>(black ? ~ink[i] : 0xFF);
        colour_bits[i] = static_cast<std::uint8_t>(black ? 0xFF : ~ink[i]);
        coloured = coloured || !black;
      }
      sink.mask_row(bits.data());
      sink.colour_row(colour_bits.data());
    }
    if (coloured) {
      pixels.colour_width = colour.colour.width;
      pixels.colour_height = colour.colour.height;
      pixels.text_colour = std::move(colour.colour.pixels);
    }
  }

  ink::Reduced picture =
      ink::picture_without_ink(view, mask, picture_side(pixels.width, pixels.x_resolution, options),
                               picture_side(pixels.height, pixels.y_resolution, options));
  // A page of text alone, or a picture of white paper, needs no picture.
  if (picture.anything && std::any_of(picture.pixels.begin(), picture.pixels.end(),
                                      [](std::uint8_t b) { return b != 0xFF; })) {
    pixels.picture_width = picture.width;
    pixels.picture_height = picture.height;
    pixels.picture = std::move(picture.pixels);
  }
}

// A bitonal page is its own mask: its darker value painted, whichever the
// file makes it (min-is-white, min-is-black, or a palette of two colours:
// blue ink on black paper is paper); both when they are alike and dark;
// nothing else of it.
void bitonal_pass(FIBITMAP *page, PagePixels &pixels, RowSink &sink) {
  const RGBQUAD *palette = FreeImage_GetPalette(page);
  bool dark[2] = {true, false};  // without a palette: 0 is black
  if (palette != nullptr) {
    unsigned grey[2];
    for (int v = 0; v < 2; ++v)
      grey[v] = 2126u * palette[v].rgbRed + 7152u * palette[v].rgbGreen + 722u * palette[v].rgbBlue;
    const bool alike_and_dark = grey[0] == grey[1] && grey[0] < 128u * 10000;
    dark[0] = grey[0] < grey[1] || alike_and_dark;
    dark[1] = grey[1] < grey[0] || alike_and_dark;
  }
  pixels.channels = 1;
  const std::size_t bytes = (std::size_t{pixels.width} + 7) / 8;
  // Bits past the page's right edge are not painted.
  const auto edge =
      static_cast<std::uint8_t>(pixels.width % 8 == 0 ? 0 : 0xFFu >> (pixels.width % 8));
  std::vector<std::uint8_t> bits(bytes);
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    const BYTE *row = FreeImage_GetScanLine(page, static_cast<int>(pixels.height - 1 - y));
    for (std::size_t i = 0; i < bytes; ++i)
      bits[i] = static_cast<std::uint8_t>((dark[1] ? 0 : row[i]) | (dark[0] ? 0 : ~row[i]));
    bits[bytes - 1] = static_cast<std::uint8_t>(bits[bytes - 1] | edge);
    sink.mask_row(bits.data());
  }
}

// The colour profile the page carries, as its file has it.
std::string profile_of(FIBITMAP *page) {
  const FIICCPROFILE *profile = FreeImage_GetICCProfile(page);
  if (profile == nullptr || profile->data == nullptr || profile->size <= 0) return {};
  return std::string(static_cast<const char *>(profile->data),
                     static_cast<std::size_t>(profile->size));
}

// The pass over the page: its rows of bits to `sink` (made once the page's
// size is known, with a coloured mask or not), its reduced picture and text
// colour into `pixels`.
template <typename MakeSink>
void pass(const PageSource &source, unsigned index, const PageOptions &options, PagePixels &pixels,
          MakeSink make_sink) {
  DecoderMessages messages;
  // A page with alpha is drawn on white, as readers draw a document.
  LoadedPage loaded = read_page(source, index, messages, PageUse::document);
  pixels.report = std::move(loaded.report);
  pixels.pages_in_file = loaded.pages;
  // The first page counts the document's pages: a file whose directories
  // are not all pages is refused once, as a whole, before a page is made.
  if (index == 0 && loaded.pages > 1) {
    std::string not_pages = directories_not_pages(source, loaded.pages);
    if (!not_pages.empty()) {
      pixels = PagePixels{};
      pixels.report.reason = std::move(not_pages);
      pixels.pages_in_file = 1;
      return;
    }
  }
  if (!loaded.page) return;
  FIBITMAP *const page = loaded.page.get();
  const std::uint32_t width = FreeImage_GetWidth(page);
  const std::uint32_t height = FreeImage_GetHeight(page);
  pixels.width = width;
  pixels.height = height;
  pixels.resolution_assumed = !(loaded.x_resolution > 0 && loaded.y_resolution > 0);
  pixels.x_resolution = pixels.resolution_assumed ? assumed_resolution : loaded.x_resolution;
  pixels.y_resolution = pixels.resolution_assumed ? assumed_resolution : loaded.y_resolution;
  pixels.orientation = loaded.orientation;
  if (bitonal_depth(pixels.report.depth)) {
    bitonal_pass(page, pixels, make_sink(false));
    return;
  }
  pixels.colour_profile = profile_of(page);
  if (options.text == TextRule::ink) {
    ink_pass(page, options, pixels, make_sink(colour_mask_made(options)));
    return;
  }

  const RowRule rule = row_rule(page, options.black_below);
  const Palette palette = rule.bytes_per_pixel == 1 ? palette_of(page) : Palette{};
  const unsigned channels = rule.bytes_per_pixel == 1 && palette.grey ? 1 : 3;
  pixels.channels = channels;
  MaskedReduction picture(width, height, picture_side(width, pixels.x_resolution, options),
                          picture_side(height, pixels.y_resolution, options), channels);
  std::unique_ptr<MaskedReduction> colour;
  std::vector<std::uint8_t> original;
  if (options.text_colour) {
    colour = std::make_unique<MaskedReduction>(width, height, colour_side(width),
                                               colour_side(height), channels);
    original.resize(std::size_t{width} * rule.bytes_per_pixel);
  }
  RowSink &sink = make_sink(colour_mask_made(options));
  std::vector<std::uint8_t> bits((std::size_t{width} + 7) / 8);
  std::vector<std::uint8_t> colour_bits;
  if (colour) colour_bits.resize(bits.size());
  bool colour_black = false;

  for (std::uint32_t y = 0; y < height; ++y) {
    // FreeImage keeps the bottom row first; the document wants the top first.
    std::uint8_t *const row = FreeImage_GetScanLine(page, static_cast<int>(height - 1 - y));
    add_picture_row(row, width, rule, palette, picture);
    picture.end_row();
    if (colour) std::memcpy(original.data(), row, original.size());
    split_row(row, bits.data(), width, rule);
    if (colour) {
      split_colour_row(original.data(), bits.data(), colour_bits.data(), width, rule, palette,
                       *colour);
      sink.colour_row(colour_bits.data());
      colour_black = colour_black || any_black(colour_bits, width);
    }
    sink.mask_row(bits.data());
  }
  loaded.page.reset();  // only the parts, far smaller, are kept from here on
  std::vector<std::uint8_t>().swap(original);

  // A page of text alone, or a picture of white paper, needs no picture.
  if (picture.anything_added()) {
    std::vector<std::uint8_t> reduced = picture.finish();
    if (std::any_of(reduced.begin(), reduced.end(), [](std::uint8_t b) { return b != 0xFF; })) {
      pixels.picture_width = picture.out_width();
      pixels.picture_height = picture.out_height();
      pixels.picture = std::move(reduced);
    }
  }
  if (colour && colour_black) {
    pixels.colour_width = colour->out_width();
    pixels.colour_height = colour->out_height();
    pixels.text_colour = colour->finish();
  }
}

// A picture as JPEG 2000 at the PSNR its JPEG of the quality asked for
// reaches, whatever the picture (a smooth one reaches 45 dB, a noisy scan
// 30), where that is the smaller; as that JPEG otherwise.
EncodedImage code_picture(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                          std::uint32_t height, unsigned channels, const PageOptions &options,
                          std::string &error) {
  std::string jpeg = encode_jpeg(pixels, width, height, channels, options.quality, error);
  if (!error.empty()) return {};
  if (options.picture == PictureCoding::jpx && std::uint64_t{width} * height >= jpx_fewest_pixels) {
    const double psnr = jpeg_psnr(jpeg, pixels, width, height, channels, jpx_most_psnr);
    if (psnr < 0) {
      error = "the picture's JPEG did not decode";
      return {};
    }
    std::string jpx = encode_jpx(pixels, width, height, channels, psnr, error);
    if (!error.empty()) return {};
    if (jpx.size() < jpeg.size()) return {jpx_kind(channels), width, height, std::move(jpx)};
  }
  return {jpeg_kind(channels), width, height, std::move(jpeg)};
}

// The parts from the coded masks and the reduced pictures.
void code_parts(PagePixels &pixels, MaskCoder &mask, MaskCoder *colour_mask,
                const PageOptions &options, PageResult &result) {
  DecoderMessages messages;
  result.report = std::move(pixels.report);
  result.pages_in_file = pixels.pages_in_file;
  if (result.report.outcome != PageOutcome::split) return;
  SplitReport &report = result.report;
  PageParts &parts = result.parts;
  const std::uint32_t width = pixels.width, height = pixels.height;
  parts.width = width;
  parts.height = height;
  parts.x_resolution = pixels.x_resolution;
  parts.y_resolution = pixels.y_resolution;
  parts.resolution_assumed = pixels.resolution_assumed;
  parts.orientation = pixels.orientation;
  const unsigned channels = pixels.channels;
  // A profile of other colours than the picture's would misdraw it: left out.
  if (!pixels.colour_profile.empty() && profile_channels(pixels.colour_profile) == channels)
    parts.colour_profile = std::make_shared<const std::string>(std::move(pixels.colour_profile));
  std::string().swap(pixels.colour_profile);

  std::string error;
  if (!mask.finish(parts.mask, parts.mask_symbols, error)) {
    if (!messages.first_message().empty()) error += " (" + messages.first_message() + ")";
    report.text = {false, error, 0};
    return;
  }
  report.text.written = true;

  if (!pixels.picture.empty()) {
    parts.background = code_picture(pixels.picture, pixels.picture_width, pixels.picture_height,
                                    channels, options, error);
    std::vector<std::uint8_t>().swap(pixels.picture);
    if (!error.empty()) {
      report.picture = {false, error, 0};
      return;
    }
  }
  report.picture.written = true;

  // Text in colours of its own: a second mask, and what it is painted with.
  if (colour_mask != nullptr) {
    EncodedImage coloured;
    std::shared_ptr<jbig2::PageSymbols> coloured_symbols;
    if (!colour_mask->finish(coloured, coloured_symbols, error)) {
      report.text = {false, error, 0};
      return;
    }
    if (coloured.present() && !pixels.text_colour.empty()) {
      std::string jpeg = encode_jpeg(pixels.text_colour, pixels.colour_width, pixels.colour_height,
                                     channels, options.quality, error);
      if (!error.empty()) {
        report.text = {false, error, 0};
        return;
      }
      parts.colour_mask = std::move(coloured);
      parts.colour_mask_symbols = std::move(coloured_symbols);
      // JPEG: as JPEG 2000 it saved 0 to 550 bytes on the real scans.
      parts.text_colour = {jpeg_kind(channels), pixels.colour_width, pixels.colour_height,
                           std::move(jpeg)};
    }
  }
}

constexpr const char *no_memory_to_encode = "not enough memory to encode the page";

PageResult out_of_memory(unsigned pages) {
  PageResult result;
  result.pages_in_file = pages;
  result.report = no_memory_report(no_memory_to_encode);
  return result;
}

}  // namespace

double default_picture_dpi(double resolution) {
  return std::max(resolution / 3, std::min(resolution, least_default_picture_dpi));
}

std::uint32_t picture_side(std::uint32_t pixels, double resolution, const PageOptions &options) {
  return reduced_size(
      pixels, resolution,
      options.picture_dpi > 0 ? options.picture_dpi : default_picture_dpi(resolution));
}

unsigned profile_channels(const std::string &profile) {
  // The header: its size (big-endian) first, the colours at 16, the
  // signature "acsp" at 36.
  if (profile.size() < 132 || profile.compare(36, 4, "acsp") != 0) return 0;
  std::uint64_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(profile[i]);
  if (size != profile.size()) return 0;
  const std::string space = profile.substr(16, 4);
  return space == "GRAY" ? 1 : space == "RGB " ? 3 : 0;
}

bool colour_mask_made(const PageOptions &options) {
  return options.text == TextRule::ink ? !options.black_text : options.text_colour;
}

std::uint32_t colour_side(std::uint32_t pixels) {
  return (pixels + text_colour_reduction - 1) / text_colour_reduction;
}

PagePixels page_pixels(const PageSource &source, unsigned index, const PageOptions &options) {
  PagePixels pixels;
  try {
    std::unique_ptr<KeptRows> kept;
    pass(source, index, options, pixels, [&](bool) -> RowSink & {
      pixels.mask.reserve(std::size_t{pixels.height} * ((std::size_t{pixels.width} + 7) / 8));
      kept = std::make_unique<KeptRows>(pixels);
      return *kept;
    });
  } catch (const std::bad_alloc &) {
    const unsigned pages = pixels.pages_in_file;
    pixels = PagePixels{};
    pixels.pages_in_file = pages;
    pixels.report = no_memory_report(no_memory_to_encode);
  }
  return pixels;
}

PageResult encode_pixels(PagePixels &pixels, const PageOptions &options) {
  const unsigned pages = pixels.pages_in_file;
  try {
    PageResult result;
    if (pixels.report.outcome != PageOutcome::split) {
      result.report = std::move(pixels.report);
      result.pages_in_file = pages;
      return result;
    }
    CodedRows rows(pixels.width, pixels.height, options, !pixels.colour_mask.empty());
    const std::size_t row = (std::size_t{pixels.width} + 7) / 8;
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
      rows.mask_row(pixels.mask.data() + y * row);
      if (rows.colour_mask) rows.colour_row(pixels.colour_mask.data() + y * row);
    }
    std::vector<std::uint8_t>().swap(pixels.mask);
    std::vector<std::uint8_t>().swap(pixels.colour_mask);
    code_parts(pixels, rows.mask, rows.colour_mask.get(), options, result);
    return result;
  } catch (const std::bad_alloc &) {
    return out_of_memory(pages);
  }
}

PageResult encode_page(const PageSource &source, unsigned index, const PageOptions &options) {
  PagePixels pixels;
  try {
    std::unique_ptr<CodedRows> rows;
    pass(source, index, options, pixels, [&](bool colour) -> RowSink & {
      rows = std::make_unique<CodedRows>(pixels.width, pixels.height, options, colour);
      return *rows;
    });
    PageResult result;
    if (!rows) {
      result.report = std::move(pixels.report);
      result.pages_in_file = pixels.pages_in_file;
      return result;
    }
    code_parts(pixels, rows->mask, rows->colour_mask.get(), options, result);
    return result;
  } catch (const std::bad_alloc &) {
    return out_of_memory(pixels.pages_in_file);
  }
}

}  // namespace brellum::pdf
