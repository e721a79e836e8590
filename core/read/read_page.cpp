#include "read/read_page.h"

#include <new>
#include <string>
#include <utility>

#include "read/damage_text.h"
#include "read/file_kind.h"
#include "read/page_file.h"
#include "read/page_probe.h"
#include "read/tiff_directory.h"
#include "words/report_text.h"

namespace brellum {

namespace {

bool splittable(unsigned depth) {
  return depth == 8 || depth == 24;
}

// The pages a document takes beyond the split's, from their directory: a
// bitonal page, and 16-bit grey or RGB ones.
bool document_depth(const PageProbe &probe) {
  const unsigned samples = probe.samples_per_pixel;
  if (probe.extra_samples != 0) return false;
  if (probe.bits_per_sample == 1)
    return samples == 1 && probe.photometric >= -1 && probe.photometric <= 3 &&
           probe.photometric != 2;
  if (probe.bits_per_sample == 16)
    return (samples == 1 && probe.photometric >= -1 && probe.photometric <= 1) ||
           (samples == 3 && probe.photometric == 2);
  return false;
}

#ifndef _WIN32
// A 16-bit sample to 8 bits, rounded to the nearest.
inline BYTE eight_bits(unsigned v) {
  return static_cast<BYTE>((v * 255u + 32767u) / 65535u);
}

// A 16-bit grey or RGB page as an 8-bit grey or 24-bit one, its colour
// profile kept; null when it is neither. `white_is_zero`: grey that counts up
// from white, which the decoder leaves as the file has it.
Bitmap reduced_to_8_bits(FIBITMAP *deep, bool white_is_zero) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(deep);
  if (type != FIT_UINT16 && type != FIT_RGB16) return nullptr;
  const unsigned width = FreeImage_GetWidth(deep), height = FreeImage_GetHeight(deep);
  const bool rgb = type == FIT_RGB16;
  Bitmap out(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), rgb ? 24 : 8));
  if (!out) throw std::bad_alloc();
  if (!rgb) {
    RGBQUAD *palette = FreeImage_GetPalette(out.get());
    for (unsigned v = 0; v < 256; ++v) {
      const auto g = static_cast<BYTE>(v);
      palette[v] = RGBQUAD{g, g, g, 0};
    }
  }
  for (unsigned y = 0; y < height; ++y) {
    BYTE *to = FreeImage_GetScanLine(out.get(), static_cast<int>(y));
    const BYTE *from = FreeImage_GetScanLine(deep, static_cast<int>(y));
    if (rgb) {
      const auto *p = reinterpret_cast<const FIRGB16 *>(from);
      for (unsigned x = 0; x < width; ++x, to += 3) {
        to[FI_RGBA_RED] = eight_bits(p[x].red);
        to[FI_RGBA_GREEN] = eight_bits(p[x].green);
        to[FI_RGBA_BLUE] = eight_bits(p[x].blue);
      }
    } else {
      const auto *p = reinterpret_cast<const WORD *>(from);
      for (unsigned x = 0; x < width; ++x) {
        const BYTE v = eight_bits(p[x]);
        to[x] = white_is_zero ? static_cast<BYTE>(255 - v) : v;
      }
    }
  }
  const FIICCPROFILE *profile = FreeImage_GetICCProfile(deep);
  if (profile != nullptr && profile->data != nullptr && profile->size > 0 &&
      FreeImage_CreateICCProfile(out.get(), profile->data, profile->size) == nullptr)
    throw std::bad_alloc();
  return out;
}
#endif

// The decoder names the file it was given in some messages, first or after
// the name of its function; the caller names the page already.
std::string without_path(const std::string &message, const std::string &name) {
  // As the message was kept: on one line.
  const std::string path = one_line(name, name.size() + 1);
  const std::string prefix = path + ": ";
  if (message.compare(0, prefix.size(), prefix) == 0) return message.substr(prefix.size());
  const std::size_t inside = message.find(": " + prefix);
  if (inside == std::string::npos) return message;
  return message.substr(0, inside + 2) + message.substr(inside + 2 + prefix.size());
}

std::string unreadable_reason(const DecoderMessages &messages, const std::string &path) {
  if (!messages.last_message().empty())
    return unreadable_directory_text(without_path(messages.first_message(), path),
                                     without_path(messages.last_message(), path));
  return "not a TIFF page that can be read";
}

// Why the decoder failed on the pixel data. A strip of the first page
// missing from the file is told as such; other faults in the decoder's
// words, after the project's.
std::string damaged_reason(const PageSource &source, unsigned index,
                           const DecoderMessages &messages) {
  if (index == 0) {
    const PageProbe layout = read_tiff_directory(source);
    if (!layout.readable && layout.reason.rfind("damaged: ", 0) == 0) return layout.reason;
  }
  return undecodable_data_text(without_path(messages.first_error(), source.name()));
}

// What the file is when its first bytes say it is no TIFF at all; "" if they
// could be a TIFF's.
std::string not_tiff(const PageSource &source) {
  unsigned char bytes[file_kind_bytes];
  return not_tiff_reason(bytes, source.read_at(0, bytes, sizeof bytes));
}

// The host may replace the decoder's error handler while a load runs, and
// the load's errors then go there: a damaged page would pass for a sound one.
// Such a load is done again; a host that keeps replacing it gets no verdict.
constexpr int most_loads = 3;
constexpr const char *diverted_reason = "the decoder's errors kept going to another handler";

template <typename Load>
auto routed_load(DecoderMessages &messages, bool &diverted, Load load) {
  for (int attempt = 1;; ++attempt) {
    messages.clear();
    auto result = load();
    diverted = !messages.routed_throughout();
    if (!diverted || attempt == most_loads) return result;
  }
}

}  // namespace

LoadedPage read_page(const PageSource &source, unsigned index, DecoderMessages &messages,
                     PageUse use) {
  LoadedPage loaded;
  SplitReport &report = loaded.report;
  if (!source.is_open()) {
    report.reason = source.failure().reason;
    report.error_number = source.failure().error_number;
    return loaded;
  }

  // The directory alone tells whether the page can be split: FreeImage yields
  // 8 or 24 bits per pixel only from 8-bit samples. Other pages are never
  // decoded, which also keeps away layouts FreeImage aborts on (floating-point
  // CMYK) or misreads in its header-only mode (CMYK with a colour profile).
  bool diverted = false;
  const PageProbe probe =
      routed_load(messages, diverted, [&] { return probe_page(source, index); });
  if (diverted) {
    report.reason = diverted_reason;
    return loaded;
  }
  loaded.pages = probe.pages;
  if (probe.readable && probe.pages > most_directories(source.size())) {
    loaded.pages = 0;
    report.reason = "damaged: the file's " + grouped(probe.pages) +
                    " directories cannot all lie in its " + grouped(source.size()) + " bytes";
    return loaded;
  }
  if (!probe.readable) {
    report.reason = not_tiff(source);
    if (report.reason.empty())
      report.reason =
          probe.reason.empty() ? unreadable_reason(messages, source.name()) : probe.reason;
    return loaded;
  }
  loaded.x_resolution = probe.x_resolution;
  loaded.y_resolution = probe.y_resolution;
  loaded.orientation = probe.orientation == 0 ? 1 : probe.orientation;
  const bool document = use == PageUse::document;
  if (probe.bits_per_sample != 8 && !(document && document_depth(probe))) {
    report.depth = probe.bits_per_sample * probe.samples_per_pixel;
    report.outcome = PageOutcome::left_alone;
    return loaded;
  }
  report.reason =
      unconvertible_colours_text(probe.photometric, probe.samples_per_pixel, probe.extra_samples);
  if (!report.reason.empty()) return loaded;
  if (!decoder_has(probe.compression)) {
    report.reason = undecodable_scheme_text(probe.compression);
    return loaded;
  }
  report.reason = implausible_size(probe);
  if (!report.reason.empty()) return loaded;

  std::string refusal;
  Bitmap page =
      routed_load(messages, diverted, [&] { return Bitmap(load_page(source, refusal, index)); });
  if (diverted) {
    report.reason = diverted_reason;
    return loaded;
  }
  if (!refusal.empty()) {
    report.reason = refusal;
    return loaded;
  }
  if (!page || messages.failed()) {
    // A decoder error means missing or undecodable pixel data, which FreeImage
    // fills with zeros: splitting would turn it into a block of text.
    report.reason = messages.failed() ? damaged_reason(source, index, messages)
                                      : unreadable_reason(messages, source.name());
    return loaded;
  }
  report.depth = FreeImage_GetBPP(page.get());
#ifndef _WIN32
  if (document && (report.depth == 16 || report.depth == 48)) {
    // The report keeps the page's depth; the pass sees 8-bit samples.
    Bitmap reduced = reduced_to_8_bits(page.get(), probe.photometric == 0);
    if (reduced) page = std::move(reduced);
  }
  if (document && report.depth == 32 && FreeImage_GetColorType(page.get()) == FIC_RGBALPHA) {
    // Seen on white paper, as a reader would show it.
    RGBQUAD white{255, 255, 255, 0};
    Bitmap flat(FreeImage_Composite(page.get(), FALSE, &white, nullptr));
    if (flat) {
      page = std::move(flat);
      report.depth = FreeImage_GetBPP(page.get());
    }
  }
#else
  (void)document;  // only the PDF writer asks, and it is not built for Windows
#endif
  const unsigned loaded_depth = FreeImage_GetBPP(page.get());
  const bool bitonal = document && loaded_depth == 1 && probe.bits_per_sample == 1;
  if (!splittable(loaded_depth) && !bitonal) {
    report.outcome = PageOutcome::left_alone;
    return loaded;
  }
  report.outcome = PageOutcome::split;
  // A thumbnail would carry the whole page, text included, into the layers.
  FreeImage_SetThumbnail(page.get(), nullptr);
  // Grey pages with an alpha sample load as 8-bit with a transparency table,
  // which FreeImage would save as two samples per pixel without saying what
  // the second one is. The layers are one-sample images.
  if (loaded_depth == 8) FreeImage_SetTransparent(page.get(), FALSE);
  loaded.page = std::move(page);
  return loaded;
}

}  // namespace brellum
