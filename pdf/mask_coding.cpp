/*
 * Collects a page's mask rows into either a Group 4 encoder or a kept JBIG2 bitmap, then groups
 * pages' JBIG2 symbols into runs that share a globals segment. MaskCoder takes rows in
 * 1-means-unpainted form, flips them for JBIG2 and tracks whether any pixel is painted. finish
 * gives a G4 image, or a JBIG2 image whose symbols wait for a run, or a generic-coded page when
 * collect_symbols fails. RunCutter gathers pages until their waiting symbol bytes reach a limit.
 * code_run encodes a run, gives each mask its bytes and gives the run's pages the shared globals.
 */
#include "mask_coding.h"

#include "g4.h"
#include "jbig2.h"
#include "symbols.h"

namespace brellum::pdf {

struct MaskCoder::State {
  std::uint32_t width, height;
  MaskCoding coding;
  std::unique_ptr<G4Encoder> g4;
  jbig2::Bitmap bits;  // JBIG2: the rows kept, 1 = painted
  // Rows added so far; finish requires all `height` of them.
  std::uint32_t row = 0;
  bool black = false;
};

MaskCoder::MaskCoder(std::uint32_t width, std::uint32_t height, MaskCoding coding)
    : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.width = width;
  s.height = height;
  s.coding = coding;
  if (coding == MaskCoding::g4)
    s.g4 = std::make_unique<G4Encoder>(width, height);
  else
    s.bits = jbig2::Bitmap(width, height);
}

MaskCoder::~MaskCoder() = default;

void MaskCoder::add_row(const std::uint8_t *bits) {
  State &s = *state_;
  if (s.g4) {
    s.g4->add_row(bits);
    return;
  }
  // Rows past the height are ignored.
  if (s.row >= s.height) return;
  std::uint8_t *out = s.bits.bits.data() + std::size_t{s.row} * s.bits.stride;
  const std::size_t n = s.bits.stride;
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Flipped: the incoming rows use 1 for unpainted, the kept bitmap 1 for painted.
    out[i] = static_cast<std::uint8_t>(~bits[i]);
    any |= out[i];
  }
  // Bits past the width are no pixels.
  if (s.width % 8 != 0 && n > 0) {
    // Keeps the last byte's top width % 8 bits: a width of 10 keeps 0xC0, two pixels.
    out[n - 1] &= static_cast<std::uint8_t>(0xFF00u >> (s.width % 8));
    // Recounted, since padding bits may have made `any` nonzero.
    any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= out[i];
  }
  s.black = s.black || any != 0;
  ++s.row;
}

bool MaskCoder::any_black() const noexcept {
  return state_->g4 ? state_->g4->any_black() : state_->black;
}

bool MaskCoder::finish(EncodedImage &image, std::shared_ptr<jbig2::PageSymbols> &symbols,
                       std::string &error) {
  State &s = *state_;
  // Outputs are reset first, so a failed or blank page leaves no earlier image or symbols.
  image = EncodedImage{};
  symbols.reset();
  if (s.g4) {
    std::string coded = s.g4->finish(error);
    if (!error.empty()) return false;
    // An all-white G4 mask leaves `image` empty.
    if (s.g4->any_black()) image = {ImageKind::g4_mask, s.width, s.height, std::move(coded)};
    return true;
  }
  if (s.row != s.height) {
    error = "the text layer was cut short";
    return false;
  }
  if (!s.black) return true;
  auto collected = std::make_shared<jbig2::PageSymbols>();
  if (jbig2::collect_symbols(s.bits.view(), page_collect_bytes, *collected)) {
    symbols = std::move(collected);
    // No bytes yet: code_run fills them once the run is coded.
    image = {ImageKind::jbig2_mask, s.width, s.height, {}};
  } else {
    // Numbered past the globals' segment: the page's other mask may
    // belong to a run, whose globals go with both.
    image = {ImageKind::jbig2_mask, s.width, s.height,
             jbig2::encode_generic_page(s.bits.view(), 1)};
  }
  // Swapping with an empty bitmap's buffer releases the kept rows' memory.
  jbig2::Bitmap().bits.swap(s.bits.bits);
  return true;
}

std::size_t waiting_bytes(const PageParts &parts) noexcept {
  std::size_t bytes = 0;
  for (const auto *symbols : {parts.mask_symbols.get(), parts.colour_mask_symbols.get()})
    if (symbols != nullptr) bytes += jbig2::memory_bytes(*symbols);
  return bytes;
}

void code_run(const std::vector<PageParts *> &pages) {
  // The run's masks in the document's order, each page's text then its colour.
  std::vector<const jbig2::PageSymbols *> masks;
  std::vector<EncodedImage *> images;
  for (PageParts *parts : pages) {
    if (parts->mask_symbols) {
      masks.push_back(parts->mask_symbols.get());
      images.push_back(&parts->mask);
    }
    if (parts->colour_mask_symbols) {
      masks.push_back(parts->colour_mask_symbols.get());
      images.push_back(&parts->colour_mask);
    }
  }
  if (masks.empty()) return;
  jbig2::EncodedRun run = jbig2::encode_run(masks);
  const auto globals =
      run.globals.empty() ? nullptr : std::make_shared<const std::string>(std::move(run.globals));
  // run.pages has one entry per mask, in the order `images` was filled.
  for (std::size_t i = 0; i < images.size(); ++i) images[i]->bytes = std::move(run.pages[i]);
  for (PageParts *parts : pages) {
    // Pages without waiting symbols keep whatever globals they had.
    if (!parts->mask_symbols && !parts->colour_mask_symbols) continue;
    parts->mask_symbols.reset();
    parts->colour_mask_symbols.reset();
    parts->jbig2_globals = globals;
  }
}

bool RunCutter::add(PageParts *parts) {
  const std::size_t waiting = waiting_bytes(*parts);
  // A page with nothing waiting never joins a run.
  if (waiting == 0) return false;
  run_.push_back(parts);
  bytes_ += waiting;
  // True once the run reaches the limit; the caller then takes it.
  return bytes_ >= most_;
}

std::vector<PageParts *> RunCutter::take() {
  bytes_ = 0;
  std::vector<PageParts *> run;
  run.swap(run_);
  return run;
}

void code_waiting_masks(const std::vector<PageParts *> &pages, std::size_t run_bytes) {
  RunCutter cutter(run_bytes);
  for (PageParts *parts : pages)
    if (cutter.add(parts)) code_run(cutter.take());
  // The remainder is coded last; an empty run returns at once in code_run.
  code_run(cutter.take());
}

}  // namespace brellum::pdf
