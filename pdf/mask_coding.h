// The text's masks coded as the document asks: Group 4, each page alone, or
// JBIG2, a page's components kept until the document codes them with the
// pages of their run, which share one dictionary of symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap.h"
#include "page_parts.h"

namespace brellum::pdf {

// A run of pages ends with the page that brings its components to this many
// bytes (jbig2::memory_bytes), or with the document: what a run holds while
// it waits to be coded, whatever the length of the document.
constexpr std::size_t run_symbol_bytes = std::size_t{24} << 20;

// What collecting one page's components may hold (jbig2::collect_symbols):
// the A4 600 dpi bench page of text holds 6.5 MiB while its components are
// collected (245,000 runs, 6,830 components), real scans at most 3.8 MiB. Past
// it, as a page of noise goes (a dithered page, or the mask of a helper
// taken over), collecting stops and the page's mask is coded alone as one
// generic region, still lossless, holding nothing for the run.
constexpr std::size_t page_collect_bytes = std::size_t{16} << 20;

// One mask of a page, row by row as the pixel pass writes them.
class MaskCoder {
 public:
  MaskCoder(std::uint32_t width, std::uint32_t height, MaskCoding coding);
  ~MaskCoder();
  MaskCoder(const MaskCoder &) = delete;
  MaskCoder &operator=(const MaskCoder &) = delete;

  // The next row, top first: 1 = not painted, the leftmost pixel in the
  // highest bit.
  void add_row(const std::uint8_t *bits);
  bool any_black() const noexcept;

  // The mask: Group 4 coded, or its components for the run (the image of
  // kind jbig2_mask waits for its bytes), or for a page whose components
  // would hold more than `page_collect_bytes`, its JBIG2 stream as one
  // generic region. Nothing when no pixel is painted.
  // False with `error` set when the coder failed.
  bool finish(EncodedImage &image, std::shared_ptr<jbig2::PageSymbols> &symbols,
              std::string &error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes the masks of `parts` hold until their run is coded.
std::size_t waiting_bytes(const PageParts &parts) noexcept;

// Codes the JBIG2 masks of `pages` that wait for their bytes as one run:
// each mask gets its stream, the pages the run's globals, and the
// components are let go.
void code_run(const std::vector<PageParts *> &pages);

// Cuts the pages, handed over in the document's order, into runs by the
// rule above; pages without a waiting mask belong to none.
class RunCutter {
 public:
  explicit RunCutter(std::size_t run_bytes = run_symbol_bytes) : most_(run_bytes) {}
  // True when `parts` ends a run: take() hands it over.
  bool add(PageParts *parts);
  // The pages of the run so far, which starts again empty.
  std::vector<PageParts *> take();

 private:
  std::size_t most_;
  std::vector<PageParts *> run_;
  std::size_t bytes_ = 0;
};

// Codes every waiting mask of `pages`, in runs as the rule above cuts them.
void code_waiting_masks(const std::vector<PageParts *> &pages,
                        std::size_t run_bytes = run_symbol_bytes);

}  // namespace brellum::pdf
