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

#include "g4.h"
#include "ink_page.h"
#include "jpeg.h"
#include "picture_filter.h"
#include "read/decoder_messages.h"
#include "read/read_page.h"
#include "split/pixel_pass.h"
#include "split/text_layer.h"

namespace brellum::pdf {

namespace {

// The colour of each value of an 8-bit page, as FreeImage shows it.
struct Palette {
  std::array<std::array<std::uint8_t, 3>, 256> rgb{};
  bool grey = true;  // every value a grey: one channel is enough
};

Palette palette_of(FIBITMAP *page) {
  Palette p;
  const RGBQUAD *entries = FreeImage_GetPalette(page);
  const bool linear = entries == nullptr || FreeImage_GetColorType(page) == FIC_MINISBLACK;
  for (unsigned v = 0; v < 256; ++v) {
    std::array<std::uint8_t, 3> &c = p.rgb[v];
    if (linear) {
      c = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v),
           static_cast<std::uint8_t>(v)};
    } else {
      c = {entries[v].rgbRed, entries[v].rgbGreen, entries[v].rgbBlue};
      p.grey = p.grey && c[0] == c[1] && c[1] == c[2];
    }
  }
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

void encode(const PageSource &source, unsigned index, const PageOptions &options,
            PageResult &result) {
  DecoderMessages messages;
  LoadedPage loaded = read_page(source, index, messages);
  result.report = std::move(loaded.report);
  result.pages_in_file = loaded.pages;
  if (!loaded.page) return;
  SplitReport &report = result.report;
  FIBITMAP *const page = loaded.page.get();
  PageParts &parts = result.parts;
  const std::uint32_t width = FreeImage_GetWidth(page);
  const std::uint32_t height = FreeImage_GetHeight(page);
  parts.width = width;
  parts.height = height;
  parts.resolution_assumed = !(loaded.x_resolution > 0 && loaded.y_resolution > 0);
  parts.x_resolution = parts.resolution_assumed ? assumed_resolution : loaded.x_resolution;
  parts.y_resolution = parts.resolution_assumed ? assumed_resolution : loaded.y_resolution;
  if (options.text == TextRule::ink) {
    messages.clear();
    encode_ink_page(page,
                    {options.picture_dpi, options.quality, options.grey_below, options.black_text,
                     text_colour_reduction},
                    result);
    return;
  }

  const RowRule rule = row_rule(page, options.black_below);
  const Palette palette = rule.bytes_per_pixel == 1 ? palette_of(page) : Palette{};
  const unsigned channels = rule.bytes_per_pixel == 1 && palette.grey ? 1 : 3;
  const double picture_x = options.picture_dpi > 0 ? options.picture_dpi : parts.x_resolution / 3;
  const double picture_y = options.picture_dpi > 0 ? options.picture_dpi : parts.y_resolution / 3;
  MaskedReduction picture(width, height, reduced_size(width, parts.x_resolution, picture_x),
                          reduced_size(height, parts.y_resolution, picture_y), channels);
  std::unique_ptr<MaskedReduction> colour;
  std::vector<std::uint8_t> original;
  if (options.text_colour) {
    colour = std::make_unique<MaskedReduction>(
        width, height, (width + text_colour_reduction - 1) / text_colour_reduction,
        (height + text_colour_reduction - 1) / text_colour_reduction, channels);
    original.resize(std::size_t{width} * rule.bytes_per_pixel);
  }
  G4Encoder mask(width, height);
  std::vector<std::uint8_t> bits((std::size_t{width} + 7) / 8);
  std::unique_ptr<G4Encoder> colour_mask;
  std::vector<std::uint8_t> colour_bits;
  if (colour) {
    colour_mask = std::make_unique<G4Encoder>(width, height);
    colour_bits.resize(bits.size());
  }

  messages.clear();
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
      colour_mask->add_row(colour_bits.data());
    }
    mask.add_row(bits.data());
  }
  loaded.page.reset();  // only the parts, far smaller, are kept from here on
  std::vector<std::uint8_t>().swap(original);

  std::string error;
  std::string coded = mask.finish(error);
  if (!error.empty()) {
    if (!messages.first_message().empty()) error += " (" + messages.first_message() + ")";
    report.text = {false, error, 0};
    return;
  }
  report.text.written = true;
  if (mask.any_black()) parts.mask = {ImageKind::g4_mask, width, height, std::move(coded)};

  // A page of text alone, or a picture of white paper, needs no picture.
  if (picture.anything_added()) {
    std::vector<std::uint8_t> reduced = picture.finish();
    if (std::any_of(reduced.begin(), reduced.end(), [](std::uint8_t b) { return b != 0xFF; })) {
      std::string jpeg = encode_jpeg(reduced, picture.out_width(), picture.out_height(), channels,
                                     options.quality, error);
      if (!error.empty()) {
        report.picture = {false, error, 0};
        return;
      }
      parts.background = {jpeg_kind(channels), picture.out_width(), picture.out_height(),
                          std::move(jpeg)};
    }
  }
  report.picture.written = true;

  // Text in colours of its own: a second mask, and what it is painted with.
  if (colour) {
    std::string coloured = colour_mask->finish(error);
    if (!error.empty()) {
      report.text = {false, error, 0};
      return;
    }
    if (colour_mask->any_black()) {
      std::vector<std::uint8_t> reduced = colour->finish();
      std::string jpeg = encode_jpeg(reduced, colour->out_width(), colour->out_height(), channels,
                                     options.quality, error);
      if (!error.empty()) {
        report.text = {false, error, 0};
        return;
      }
      parts.colour_mask = {ImageKind::g4_mask, width, height, std::move(coloured)};
      parts.text_colour = {jpeg_kind(channels), colour->out_width(), colour->out_height(),
                           std::move(jpeg)};
    }
  }
}

}  // namespace

PageResult encode_page(const PageSource &source, unsigned index, const PageOptions &options) {
  PageResult result;
  try {
    encode(source, index, options, result);
  } catch (const std::bad_alloc &) {
    const unsigned pages = result.pages_in_file;
    result = PageResult{};
    result.pages_in_file = pages;
    result.report.outcome = PageOutcome::no_memory;
    result.report.reason = "not enough memory to encode the page";
    result.report.error_number = ENOMEM;
  }
  return result;
}

}  // namespace brellum::pdf
