/*
 * Finds the page's black components, counting corner contact as touching, and gives them as
 * distinct shapes with their placements. Each row is split into black runs held in Runs, and runs
 * touching a run of the row above are joined by union-find, with the earliest run staying root.
 * Each root then gets a bounding box and a bitmap, and equal bitmaps share one shape. paint draws
 * placements back onto a page. A byte bound, checked after each row and again before bitmaps are
 * made, can stop the work.
 */
#include "symbols.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace brellum::jbig2 {
namespace {

struct Run {
  std::uint32_t y, x0, x1;  // inclusive
  std::uint32_t parent;
};

// The page's runs in blocks: growing never copies what is held, so what
// they take is what the bound counts.
class Runs {
 public:
  std::size_t size() const noexcept { return size_; }
  // Index i lies in block i >> 12 at slot i & 4095; run 5000 is block 1, slot 904.
  Run &operator[](std::size_t i) noexcept { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  void push_back(const Run &run) {
    // A new block is allocated only when size reaches a multiple of the block, so earlier runs
    // never move.
    if ((size_ & (kBlock - 1)) == 0) blocks_.emplace_back(new Run[kBlock]);
    (*this)[size_++] = run;
  }

 private:
  static constexpr unsigned kShift = 12;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;
  std::vector<std::unique_ptr<Run[]>> blocks_;
  std::size_t size_ = 0;
};

std::uint32_t find(Runs &runs, std::uint32_t i) {
  while (runs[i].parent != i) {
    // Path halving: each visited run is pointed at its grandparent, which shortens later finds.
    runs[i].parent = runs[runs[i].parent].parent;
    i = runs[i].parent;
  }
  return i;
}

// True when the two were apart.
bool unite(Runs &runs, std::uint32_t a, std::uint32_t b) {
  a = find(runs, a);
  b = find(runs, b);
  // The earlier run stays the root: components come out in page order.
  if (a < b)
    runs[b].parent = a;
  else if (b < a)
    runs[a].parent = b;
  return a != b;
}

// The painted runs of a row, as [x0, x1] pairs.
void row_runs(const BitmapView &page, std::uint32_t y, Runs &runs) {
  const std::uint8_t *row = page.rows + static_cast<std::size_t>(y) * page.stride;
  std::uint32_t x = 0;
  const std::uint32_t w = page.width;
  while (x < w) {
    // Whole white bytes at once.
    if ((x & 7) == 0 && row[x >> 3] == 0) {
      x += 8;
      continue;
    }
    if (!((row[x >> 3] >> (7 - (x & 7))) & 1)) {
      ++x;
      continue;
    }
    const std::uint32_t start = x;
    while (x < w && ((row[x >> 3] >> (7 - (x & 7))) & 1)) {
      // A full black byte is skipped whole only when it lies within the width, so a run never
      // passes the last pixel.
      if ((x & 7) == 0 && row[x >> 3] == 0xFF && x + 8 <= w)
        x += 8;
      else
        ++x;
    }
    const auto index = static_cast<std::uint32_t>(runs.size());
    // Each run starts as its own root.
    runs.push_back({y, start, x - 1, index});
  }
}

}  // namespace

std::uint64_t shape_hash(const Bitmap &shape) noexcept {
  // Width, height and every byte are mixed one value at a time by xor then multiply, so equal
  // bitmaps hash alike.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(shape.width);
  mix(shape.height);
  for (std::uint8_t b : shape.bits) mix(b);
  return h;
}

PageSymbols collect_symbols(const BitmapView &page) {
  PageSymbols out;
  collect_symbols(page, SIZE_MAX, out);
  return out;
}

bool collect_symbols(const BitmapView &page, std::size_t most_bytes, PageSymbols &out) {
  // Reset first, so nothing from an earlier call remains.
  out = PageSymbols{};
  out.width = page.width;
  out.height = page.height;
  // Counted in 64 bits: a bound of SIZE_MAX is no bound.
  const auto most = static_cast<std::uint64_t>(most_bytes);
  auto held = [](std::uint64_t runs, std::uint64_t components) {
    return runs * collect_run_bytes + components * collect_component_bytes;
  };
  Runs runs;
  // Runs are numbered in 32 bits.
  const std::uint64_t runs_most = UINT32_MAX - (page.width / 2 + 1);
  std::uint64_t components = 0;
  std::size_t previous_begin = 0, previous_end = 0;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const std::size_t begin = runs.size();
    row_runs(page, y, runs);
    const std::size_t end = runs.size();
    // Every new run counts as a component until a union below merges it, and each merge takes one
    // away.
    components += end - begin;
    // Runs of two rows touch when they overlap or meet at a corner.
    std::size_t p = previous_begin;
    for (std::size_t r = begin; r < end; ++r) {
      while (p < previous_end && runs[p].x1 + 1 < runs[r].x0) ++p;
      for (std::size_t q = p; q < previous_end && runs[q].x0 <= runs[r].x1 + 1; ++q)
        if (unite(runs, static_cast<std::uint32_t>(q), static_cast<std::uint32_t>(r))) --components;
    }
    previous_begin = begin;
    previous_end = end;
    // On going over the bound, out is emptied and false returned. The run check leaves room for
    // one more row of at most width/2 + 1 runs, so every index stays within 32 bits.
    if (held(runs.size(), components) > most || runs.size() > runs_most) {
      out = PageSymbols{};
      return false;
    }
  }
  // Each root's box, then its bitmap.
  struct Box {
    std::uint32_t x0, y0, x1, y1;
    std::uint32_t component;
  };
  std::vector<std::uint32_t> root_box(runs.size(), UINT32_MAX);
  std::vector<Box> boxes;
  boxes.reserve(static_cast<std::size_t>(components));
  // Runs come in raster order, so a component's first run lies on its top row: y0 never changes,
  // and boxes follow the order of each component's first run.
  for (std::uint32_t i = 0; i < runs.size(); ++i) {
    const std::uint32_t root = find(runs, i);
    if (root_box[root] == UINT32_MAX) {
      root_box[root] = static_cast<std::uint32_t>(boxes.size());
      boxes.push_back({runs[i].x0, runs[i].y, runs[i].x1, runs[i].y, 0});
    }
    Box &b = boxes[root_box[root]];
    b.x0 = std::min(b.x0, runs[i].x0);
    b.x1 = std::max(b.x1, runs[i].x1);
    b.y1 = std::max(b.y1, runs[i].y);
  }
  // The bitmaps' bytes, before any is made.
  std::uint64_t bits = 0;
  for (const Box &b : boxes)
    bits += (std::uint64_t{b.x1 - b.x0} + 8) / 8 * (std::uint64_t{b.y1 - b.y0} + 1);
  if (held(runs.size(), boxes.size()) + bits > most) {
    out = PageSymbols{};
    return false;
  }
  std::vector<Bitmap> bitmaps;
  bitmaps.reserve(boxes.size());
  for (const Box &b : boxes) bitmaps.emplace_back(b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
  for (std::uint32_t i = 0; i < runs.size(); ++i) {
    const std::uint32_t index = root_box[find(runs, i)];
    const Box &b = boxes[index];
    Bitmap &bm = bitmaps[index];
    for (std::uint32_t x = runs[i].x0; x <= runs[i].x1; ++x) bm.set(x - b.x0, runs[i].y - b.y0);
  }
  std::unordered_multimap<std::uint64_t, std::uint32_t> seen;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const std::uint64_t h = shape_hash(bitmaps[i]);
    std::uint32_t shape = UINT32_MAX;
    // Shapes with equal hashes are compared bitmap to bitmap, so two shapes merge only when their
    // bitmaps are equal.
    for (auto [it, last] = seen.equal_range(h); it != last; ++it)
      if (out.shapes[it->second] == bitmaps[i]) shape = it->second;
    if (shape == UINT32_MAX) {
      shape = static_cast<std::uint32_t>(out.shapes.size());
      seen.emplace(h, shape);
      out.shapes.push_back(std::move(bitmaps[i]));
    }
    // The placement is the box's top-left corner on the page.
    out.placements.push_back({boxes[i].x0, boxes[i].y0, shape});
  }
  return true;
}

std::size_t memory_bytes(const PageSymbols &symbols) noexcept {
  // Capacities are counted rather than sizes, since capacity is what the vectors hold.
  std::size_t bytes = sizeof(PageSymbols) + symbols.placements.capacity() * sizeof(Placement) +
                      symbols.shapes.capacity() * sizeof(Bitmap);
  for (const Bitmap &b : symbols.shapes) bytes += b.bits.capacity();
  return bytes;
}

Bitmap paint(const PageSymbols &symbols) {
  Bitmap page(symbols.width, symbols.height);
  // Only black pixels are set, so overlapping placements combine by OR.
  for (const Placement &p : symbols.placements) {
    const Bitmap &s = symbols.shapes[p.shape];
    for (std::uint32_t y = 0; y < s.height; ++y)
      for (std::uint32_t x = 0; x < s.width; ++x)
        if (s.pixel(x, y)) page.set(p.x + x, p.y + y);
  }
  return page;
}

}  // namespace brellum::jbig2
