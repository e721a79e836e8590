// The JBIG2 encoder on arbitrary bitmaps: the first bytes give the size and
// how to code, the rest the pixels (repeated to fill the page). It must not
// crash, and the components it codes must paint the page back exactly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jbig2.h"
#include "symbols.h"

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "fuzz_jbig2: %s\n", what);
  std::abort();
}

brellum::jbig2::Bitmap page_of(const std::uint8_t *data, std::size_t size, std::uint32_t w,
                               std::uint32_t h) {
  brellum::jbig2::Bitmap page(w, h);
  if (size == 0) return page;
  for (std::size_t i = 0; i < page.bits.size(); ++i) page.bits[i] = data[i % size];
  // Stray bits past the width, as a caller's rows may have them.
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t w = 1 + ((data[0] | data[1] << 8) % 700);
  const std::uint32_t h = 1 + ((data[2] | data[3] << 8) % 700);
  const unsigned mode = data[4] % 3, bound = data[4] / 3 % 8;
  data += 5;
  size -= 5;
  const brellum::jbig2::Bitmap page = page_of(data, size, w, h);
  if (mode == 0) {
    if (brellum::jbig2::encode_generic_page(page.view()).size() < 19) fail("no page segment");
    return 0;
  }
  const brellum::jbig2::PageSymbols symbols = brellum::jbig2::collect_symbols(page.view());
  brellum::jbig2::Bitmap clean(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (page.pixel(x, y)) clean.set(x, y);
  if (!(brellum::jbig2::paint(symbols) == clean)) fail("components do not paint the page back");
  // Within a bound the page's size draws, collecting keeps what it keeps
  // unbounded, or gives up and keeps nothing.
  brellum::jbig2::PageSymbols bounded;
  const std::size_t most = std::size_t{w} * h * bound / 2;
  if (brellum::jbig2::collect_symbols(page.view(), most, bounded)) {
    if (bounded.placements.size() != symbols.placements.size() ||
        !(brellum::jbig2::paint(bounded) == clean))
      fail("a bounded collection differs");
  } else if (!bounded.placements.empty() || !bounded.shapes.empty()) {
    fail("a collection that gave up kept components");
  }
  if (mode == 1) {
    if (brellum::jbig2::encode_page(page.view()).size() < 19) fail("no page segment");
    return 0;
  }
  // A run of the page and its half, sharing symbols.
  const brellum::jbig2::Bitmap half = page_of(data, size / 2, w, (h + 1) / 2);
  const brellum::jbig2::PageSymbols second = brellum::jbig2::collect_symbols(half.view());
  const brellum::jbig2::EncodedRun run = brellum::jbig2::encode_run({&symbols, &second});
  if (run.pages.size() != 2) fail("a run lost a page");
  return 0;
}
