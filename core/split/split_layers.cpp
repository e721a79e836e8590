/*
 * Splits one opened page into its text and picture layers. split_opened reads the first page,
 * counts the pages left out and, for descriptor targets, records the page's size; it then builds
 * the text layer with the given maker and saves it as CCITT Group 4 before saving the whitened
 * page itself as the picture layer. save picks a descriptor or a path from the Targets and turns
 * the resulting Failure into a LayerOutcome. The public entry points only fill a Targets and pass
 * it on.
 */
#include "split/split_layers.h"

#include <string>
#include <utility>

#include "read/bitmap.h"
#include "read/decoder_messages.h"
#include "read/page_source.h"
#include "read/read_page.h"
#include "save/safe_save.h"
#include "split/text_layer.h"

namespace brellum {

namespace {

// Where the layers go: paths, or descriptors that someone else puts in place.
struct Targets {
  const char *text_path = nullptr;
  const char *picture_path = nullptr;
  int text_fd = -1;
  int picture_fd = -1;
  LayerSizes *sizes = nullptr;
};

LayerOutcome save(FIBITMAP *bitmap, bool text_layer, int flags, const Targets &targets,
                  DecoderMessages &messages) {
  // Cleared for each layer, so that first_error() below can only match an error raised while
  // encoding this layer.
  messages.clear();
  Failure failure;
#ifndef _WIN32
  // Descriptors are used only when sizes is set, which only split_layers_into does; the path
  // overloads leave it null.
  if (targets.sizes != nullptr) {
    const int fd = text_layer ? targets.text_fd : targets.picture_fd;
    std::uint64_t &size = text_layer ? targets.sizes->text : targets.sizes->picture;
    // No descriptor: the caller knows why that layer cannot be written.
    if (fd < 0) return {};
    failure = encode_tiff(bitmap, fd, flags, messages, &size);
  } else
#endif
  {
    failure =
        save_tiff(bitmap, text_layer ? targets.text_path : targets.picture_path, flags, messages);
  }
  // The encoder's own complaint, after the project's words.
  if (failure.error_number == 0 && messages.failed() && failure.reason == messages.first_error())
    failure.reason = "the encoder failed (" + failure.reason + ")";
  LayerOutcome result;
  // A layer counts as written exactly when the failure carries no reason, whatever its error
  // number.
  result.written = failure.reason.empty();
  result.reason = std::move(failure.reason);
  result.error_number = failure.error_number;
  return result;
}

// The pass on a page opened once, first of all, and read only through that
// opening.
SplitReport split_opened(const PageSource &source, const Targets &targets,
                         TextLayerMaker make_text_layer) {
  DecoderMessages messages;
  // Index 0: only the first page is ever read; the others are only counted.
  LoadedPage loaded = read_page(source, 0, messages);
  SplitReport report = std::move(loaded.report);
  // A page left alone or unreadable returns the report read_page filled in, and neither layer
  // outcome is set.
  if (!loaded.page) return report;
  const Bitmap page = std::move(loaded.page);
  // A file of 3 pages reports 2 left out; a count of 0 or 1 reports none.
  report.pages_left_out = loaded.pages > 1 ? loaded.pages - 1 : 0;
  if (targets.sizes != nullptr) {
    targets.sizes->width = FreeImage_GetWidth(page.get());
    targets.sizes->height = FreeImage_GetHeight(page.get());
  }

  {
    // With text_layer_in_one_pass the pass whitens the text pixels of `page` in place, so the
    // picture layer saved below is the whitened page.
    TextLayer text = make_text_layer(page.get());
    // No whitened page: the whole page is reported as out of memory, and neither layer is saved.
    if (!text.page_whitened) {
      report.outcome = PageOutcome::no_memory;
      report.reason = text.failure;
      report.error_number = ENOMEM;
      return report;
    }
    report.outcome = PageOutcome::split;
    // Without a text bitmap only the text layer fails with ENOMEM; the picture layer is still
    // saved.
    if (text.bitmap)
      report.text = save(text.bitmap.get(), true, TIFF_CCITTFAX4, targets, messages);
    else
      report.text = {false, text.failure, ENOMEM};
  }  // the text layer is gone before the picture layer is encoded
  report.picture = save(page.get(), false, TIFF_DEFAULT, targets, messages);
  return report;
}

}  // namespace

SplitReport split_layers(const char *source, const char *text_path, const char *picture_path) {
  return split_layers_with(source, text_path, picture_path, text_layer_in_one_pass);
}

SplitReport split_layers(const PageSource &page, const char *text_path, const char *picture_path) {
  Targets targets;
  targets.text_path = text_path;
  targets.picture_path = picture_path;
  return split_opened(page, targets, text_layer_in_one_pass);
}

#ifndef _WIN32
SplitReport split_layers_into(const PageSource &page, int text_fd, int picture_fd,
                              LayerSizes &sizes) {
  // Reset first, so a layer whose descriptor is -1 reports 0 bytes.
  sizes = {};
  Targets targets;
  targets.text_fd = text_fd;
  targets.picture_fd = picture_fd;
  targets.sizes = &sizes;
  return split_opened(page, targets, text_layer_in_one_pass);
}
#endif

SplitReport split_layers_with(const char *source, const char *text_path, const char *picture_path,
                              TextLayerMaker make_text_layer) {
  // The only opening of the source file; everything after reads through it.
  const PageSource page(source);
  Targets targets;
  targets.text_path = text_path;
  targets.picture_path = picture_path;
  return split_opened(page, targets, make_text_layer);
}

}  // namespace brellum
