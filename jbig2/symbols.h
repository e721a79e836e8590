// A page's connected components, as the symbol coder takes them: each
// distinct shape once, and where each component stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap.h"

namespace brellum::jbig2 {

struct Placement {
  std::uint32_t x = 0, y = 0;  // the component's top left corner
  std::uint32_t shape = 0;     // index into PageSymbols::shapes
};

struct PageSymbols {
  std::uint32_t width = 0, height = 0;
  // Every distinct component bitmap of the page, exactly as on the page.
  std::vector<Bitmap> shapes;
  std::vector<Placement> placements;
};

// The 8-connected components of the painted pixels, shapes shared by the
// components that are equal pixel for pixel.
PageSymbols collect_symbols(const BitmapView &page);

// What collecting counts against its bound: each painted run of a row, each
// component, and beside them the components' bitmaps (each box's bytes).
constexpr std::size_t collect_run_bytes = 20;
constexpr std::size_t collect_component_bytes = 128;

// The same, holding at most about `most_bytes` as counted above, decided as
// the rows come and before any bitmap is made: past it, what was collected
// is let go, `out` is left empty and the result is false. A page of noise
// has millions of components; a page of text a few thousand.
bool collect_symbols(const BitmapView &page, std::size_t most_bytes, PageSymbols &out);

// Paints the components back: the page they came from.
Bitmap paint(const PageSymbols &symbols);

// Bytes the page's symbols hold: what a run keeps per page until it is coded.
std::size_t memory_bytes(const PageSymbols &symbols) noexcept;

std::uint64_t shape_hash(const Bitmap &shape) noexcept;

}  // namespace brellum::jbig2
