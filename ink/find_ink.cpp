#include "find_ink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace brellum::ink {

namespace {

// Rec. 709's weights in 16-bit fixed point, one table per channel.
struct GreyTables {
  std::array<std::uint32_t, 256> red{}, green{}, blue{};
  GreyTables() {
    for (unsigned v = 0; v < 256; ++v) {
      red[v] = static_cast<std::uint32_t>(std::lround(0.2126 * 65536 * v));
      green[v] = static_cast<std::uint32_t>(std::lround(0.7152 * 65536 * v));
      blue[v] = static_cast<std::uint32_t>(std::lround(0.0722 * 65536 * v));
    }
  }
  std::uint8_t operator()(std::uint8_t r, std::uint8_t g, std::uint8_t b) const noexcept {
    return static_cast<std::uint8_t>((red[r] + green[g] + blue[b] + 32768) >> 16);
  }
};

const GreyTables &grey_tables() {
  static const GreyTables tables;
  return tables;
}

using Histogram = std::array<std::uint64_t, 256>;

// Otsu's threshold: the level t that best separates [0, t) from [t, 256).
unsigned otsu(const Histogram &h) {
  double total = 0, sum = 0;
  for (unsigned v = 0; v < 256; ++v) {
    total += static_cast<double>(h[v]);
    sum += static_cast<double>(v) * static_cast<double>(h[v]);
  }
  double below = 0, below_sum = 0, best = -1;
  unsigned threshold = 128;
  for (unsigned t = 1; t < 256; ++t) {
    below += static_cast<double>(h[t - 1]);
    below_sum += static_cast<double>(t - 1) * static_cast<double>(h[t - 1]);
    const double above = total - below;
    if (below == 0 || above == 0) continue;
    const double d = below_sum / below - (sum - below_sum) / above;
    const double between = below * above * d * d;
    if (between > best) {
      best = between;
      threshold = t;
    }
  }
  return threshold;
}

double mean_of(const Histogram &h, unsigned from, unsigned to) {
  double n = 0, s = 0;
  for (unsigned v = from; v < to; ++v) {
    n += static_cast<double>(h[v]);
    s += static_cast<double>(v) * static_cast<double>(h[v]);
  }
  return n > 0 ? s / n : from;
}

// The page in grey levels, top row first, their histogram, and each block's
// bright end (its 90th percentile), for blocks of `side` pixels: one pass,
// each row counted while it is at hand.
struct GreyPage {
  std::vector<std::uint8_t> plane;
  Histogram histogram{};
  std::uint32_t columns = 0, rows = 0;  // of blocks
  std::vector<std::uint8_t> bright;     // of each block, rows of blocks top first
};

GreyPage grey_page(const PageView &page, std::uint32_t side) {
  const GreyTables &g = grey_tables();
  const std::uint32_t width = page.width, height = page.height;
  GreyPage out;
  out.plane.resize(std::size_t{width} * height);
  out.columns = (width + side - 1) / side;
  out.rows = (height + side - 1) / side;
  out.bright.resize(std::size_t{out.columns} * out.rows);
  std::array<std::uint8_t, 256> of_value{};
  for (unsigned v = 0; v < 256; ++v)
    of_value[v] = g(page.colours[v][0], page.colours[v][1], page.colours[v][2]);
  const unsigned red = page.red, green = page.green, blue = page.blue;
  // Each block's counts twice, of its even and its odd columns: neighbours
  // are often the same level, and a count then need not wait for the last.
  std::vector<std::uint16_t> counts(std::size_t{out.columns} * 512);
  for (std::uint32_t by = 0; by < out.rows; ++by) {
    std::fill(counts.begin(), counts.end(), 0);
    const std::uint32_t y1 = std::min(height, (by + 1) * side);
    for (std::uint32_t y = by * side; y < y1; ++y) {
      const std::uint8_t *in = page.row(y);
      std::uint8_t *row = out.plane.data() + std::size_t{y} * width;
      if (page.bytes_per_pixel == 1) {
        for (std::uint32_t x = 0; x < width; ++x) row[x] = of_value[in[x]];
      } else {
        for (std::uint32_t x = 0; x < width; ++x, in += 3) row[x] = g(in[red], in[green], in[blue]);
      }
      for (std::uint32_t bx = 0; bx < out.columns; ++bx) {
        std::uint16_t *even = counts.data() + std::size_t{bx} * 512, *odd = even + 256;
        const std::uint32_t x1 = std::min(width, (bx + 1) * side);
        std::uint32_t x = bx * side;
        for (; x + 2 <= x1; x += 2) {
          ++even[row[x]];
          ++odd[row[x + 1]];
        }
        if (x < x1) ++even[row[x]];
      }
    }
    for (std::uint32_t bx = 0; bx < out.columns; ++bx) {
      const std::uint16_t *even = counts.data() + std::size_t{bx} * 512, *odd = even + 256;
      const std::uint32_t pixels =
          (std::min(width, (bx + 1) * side) - bx * side) * (y1 - by * side);
      for (unsigned v = 0; v < 256; ++v) out.histogram[v] += even[v] + odd[v];
      std::uint32_t seen = 0;
      unsigned v = 256;
      while (v > 0 && 10 * seen < pixels) {
        --v;
        seen += even[v] + odd[v];
      }
      out.bright[std::size_t{by} * out.columns + bx] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

// The paper's brightness around each pixel, from the page's blocks: each
// block's bright end, raised to the brightest of its neighbours so that a
// block filled by a bold letter is measured on the paper beside it, then
// smoothed.
class Paper {
 public:
  Paper(const GreyPage &grey, std::uint32_t width, std::uint32_t side)
      : width_(width), side_(side), columns_(grey.columns), rows_(grey.rows) {
    const std::vector<std::uint8_t> &level = grey.bright;
    std::vector<std::uint8_t> sorted(level);
    std::nth_element(sorted.begin(),
                     sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    typical_ = sorted[sorted.size() / 2];
    std::vector<std::uint8_t> raised(level.size());
    for (std::uint32_t by = 0; by < rows_; ++by)
      for (std::uint32_t bx = 0; bx < columns_; ++bx) {
        std::uint8_t m = 0;
        for (std::uint32_t y = by > 0 ? by - 1 : 0; y <= std::min(rows_ - 1, by + 1); ++y)
          for (std::uint32_t x = bx > 0 ? bx - 1 : 0; x <= std::min(columns_ - 1, bx + 1); ++x)
            m = std::max(m, level[std::size_t{y} * columns_ + x]);
        raised[std::size_t{by} * columns_ + bx] = m;
      }
    smooth_.resize(raised.size());
    for (std::uint32_t by = 0; by < rows_; ++by)
      for (std::uint32_t bx = 0; bx < columns_; ++bx) {
        float s = 0;
        int n = 0;
        for (std::uint32_t y = by > 0 ? by - 1 : 0; y <= std::min(rows_ - 1, by + 1); ++y)
          for (std::uint32_t x = bx > 0 ? bx - 1 : 0; x <= std::min(columns_ - 1, bx + 1); ++x) {
            s += raised[std::size_t{y} * columns_ + x];
            ++n;
          }
        smooth_[std::size_t{by} * columns_ + bx] = std::max(1.0f, s / static_cast<float>(n));
      }
    column_.resize(width_);
    for (std::uint32_t x = 0; x < width_; ++x) {
      const float fx = std::clamp((static_cast<float>(x) + 0.5f) / static_cast<float>(side_) - 0.5f,
                                  0.0f, static_cast<float>(columns_ - 1));
      const auto x0 = static_cast<std::uint32_t>(fx);
      column_[x] = {x0, std::min(columns_ - 1, x0 + 1), fx - static_cast<float>(x0)};
    }
  }

  // The paper's level of the page as a whole: the median block's.
  std::uint8_t typical() const noexcept { return typical_; }

  // Where a row lies between the blocks' centres; see `level`.
  struct Row {
    std::uint32_t y0, y1;
    float ty;
  };
  Row row(std::uint32_t y) const noexcept {
    const float fy = std::clamp((static_cast<float>(y) + 0.5f) / static_cast<float>(side_) - 0.5f,
                                0.0f, static_cast<float>(rows_ - 1));
    const auto y0 = static_cast<std::uint32_t>(fy);
    return {y0, std::min(rows_ - 1, y0 + 1), fy - static_cast<float>(y0)};
  }

  // The paper's brightness at pixel `x` of `row`, between the blocks' centres.
  float level(std::uint32_t x, const Row &row) const noexcept {
    const Column &c = column_[x];
    const float top = at(c.x0, row.y0) + (at(c.x1, row.y0) - at(c.x0, row.y0)) * c.tx;
    const float bottom = at(c.x0, row.y1) + (at(c.x1, row.y1) - at(c.x0, row.y1)) * c.tx;
    return top + (bottom - top) * row.ty;
  }

 private:
  float at(std::uint32_t x, std::uint32_t y) const {
    return smooth_[std::size_t{y} * columns_ + x];
  }

  struct Column {
    std::uint32_t x0, x1;
    float tx;
  };

  std::uint32_t width_, side_, columns_, rows_;
  std::uint8_t typical_ = 255;
  std::vector<float> smooth_;
  std::vector<Column> column_;  // of each pixel's column
};

// Whether a pixel of grey level `g` is ink on paper of brightness `paper`:
// scaled to white paper (in 16-bit fixed point), darker than `bound`.
bool darker(unsigned g, float paper, std::uint32_t bound) noexcept {
  const auto scale = static_cast<std::uint32_t>(255.0f * 65536.0f / paper);
  return ((g * scale) >> 16) < bound;
}

// For each grey level, the least paper brightness (1 to 255) from which it is
// ink: `darker` only grows with the paper, so a comparison with this spares
// a division per pixel and decides exactly as `darker` does.
std::array<float, 256> least_paper(std::uint32_t bound) {
  const auto bits = [](float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  const auto value = [](std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
  };
  std::array<float, 256> least{};
  for (unsigned g = 0; g < 256; ++g) {
    std::uint32_t not_ink = bits(1.0f), ink = bits(256.0f);
    if (darker(g, value(not_ink), bound)) {
      least[g] = 0;
      continue;
    }
    if (!darker(g, value(ink), bound)) {
      least[g] = std::numeric_limits<float>::infinity();
      continue;
    }
    // Positive floats are ordered as their bits are.
    while (ink - not_ink > 1) {
      const std::uint32_t middle = not_ink + (ink - not_ink) / 2;
      (darker(g, value(middle), bound) ? ink : not_ink) = middle;
    }
    least[g] = value(ink);
  }
  return least;
}

struct Run {
  std::uint32_t x0, x1;  // [x0, x1)
  std::uint32_t label;
};

struct Component {
  std::uint64_t area = 0;
  std::uint32_t left = ~0u, right = 0, top = ~0u, bottom = 0;
  bool thick = false;
};

std::uint32_t root(std::vector<std::uint32_t> &parent, std::uint32_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

void set_bits(std::uint8_t *row, std::uint32_t x0, std::uint32_t x1) {
  for (std::uint32_t x = x0; x < x1; ++x) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
}

InkMask empty_mask(const PageView &page) {
  InkMask mask;
  mask.width = page.width;
  mask.height = page.height;
  mask.stride = (std::size_t{page.width} + 7) / 8;
  mask.bits.assign(mask.stride * page.height, 0);
  return mask;
}

std::uint32_t pixels_of(double resolution, double millimetres, std::uint32_t least) {
  return std::max(least, static_cast<std::uint32_t>(std::lround(resolution * millimetres / 25.4)));
}

}  // namespace

std::uint8_t grey_of(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  return grey_tables()(red, green, blue);
}

PageView view_of(const std::uint8_t *pixels, std::uint32_t width, std::uint32_t height,
                 std::size_t stride, unsigned channels) {
  PageView view;
  view.top = pixels;
  view.stride = static_cast<std::ptrdiff_t>(stride);
  view.width = width;
  view.height = height;
  view.bytes_per_pixel = channels == 3 ? 3 : 1;
  view.grey = channels != 3;
  for (unsigned v = 0; v < 256; ++v) view.colours[v].fill(static_cast<std::uint8_t>(v));
  return view;
}

PageView view_of(FIBITMAP *page) {
  const std::uint32_t height = FreeImage_GetHeight(page);
  PageView view =
      view_of(FreeImage_GetScanLine(page, static_cast<int>(height) - 1), FreeImage_GetWidth(page),
              height, 0, FreeImage_GetBPP(page) == 24 ? 3 : 1);
  // FreeImage keeps the bottom row first.
  view.stride = -static_cast<std::ptrdiff_t>(FreeImage_GetPitch(page));
  if (view.bytes_per_pixel == 3) {
    view.red = FI_RGBA_RED;
    view.green = FI_RGBA_GREEN;
    view.blue = FI_RGBA_BLUE;
  } else if (const RGBQUAD *palette = FreeImage_GetPalette(page);
             palette != nullptr && FreeImage_GetColorType(page) != FIC_MINISBLACK) {
    for (unsigned v = 0; v < 256; ++v) {
      view.colours[v] = {palette[v].rgbRed, palette[v].rgbGreen, palette[v].rgbBlue};
      view.grey = view.grey && palette[v].rgbRed == palette[v].rgbGreen &&
                  palette[v].rgbGreen == palette[v].rgbBlue;
    }
  }
  return view;
}

InkMask find_ink(const PageView &page, const InkOptions &options) {
  InkMask mask = empty_mask(page);
  if (page.width == 0 || page.height == 0) return mask;
  const double dpi = options.resolution > 0 ? options.resolution : 300;
  const std::uint32_t side = std::min<std::uint32_t>(255, pixels_of(dpi, 6.35, 16));
  GreyPage grey = grey_page(page, side);
  const unsigned threshold = otsu(grey.histogram);
  mask.threshold = static_cast<std::uint8_t>(threshold);
  const std::uint32_t width = page.width, height = page.height;

  if (options.black_below > 0) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t *g = grey.plane.data() + std::size_t{y} * width;
      std::uint8_t *bits = mask.bits.data() + y * mask.stride;
      for (std::uint32_t x = 0; x < width; ++x)
        if (g[x] < options.black_below) {
          bits[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
          ++mask.ink_pixels;
        }
    }
    return mask;
  }
  // A page without two kinds of pixels far apart (blank paper, a flat
  // colour) has no ink.
  if (mean_of(grey.histogram, threshold, 256) - mean_of(grey.histogram, 0, threshold) < 24)
    return mask;

  const Paper paper(grey, width, side);
  // The global threshold, as a share of the page's paper: a pixel is ink when
  // it is that much darker than the paper around it.
  const std::uint32_t bound = std::min(
      254u, (threshold * 255 + paper.typical() / 2u) / std::max<unsigned>(1, paper.typical()));

  // Runs of ink, row by row, joined into components (8-connected).
  const std::uint32_t thick = pixels_of(dpi, 6.0, 6);
  std::vector<Run> runs;
  std::vector<std::size_t> row_start(std::size_t{height} + 1, 0);
  std::vector<std::uint32_t> parent;
  std::vector<std::uint8_t> thick_label;
  const std::array<float, 256> least = least_paper(bound);
  std::vector<std::uint16_t> column_depth(width, 0);  // rows of k-long runs above, per column
  std::vector<std::uint8_t> long_run(width);
  bool deep = false;  // some column_depth above 0
  for (std::uint32_t y = 0; y < height; ++y) {
    const Paper::Row paper_row = paper.row(y);
    const std::uint8_t *g = grey.plane.data() + std::size_t{y} * width;
    // Paper scales a level up, never down: a level of `bound` or more is never ink.
    const auto ink = [&](std::uint32_t x) {
      return g[x] < bound && paper.level(x, paper_row) >= least[g[x]];
    };
    row_start[y] = runs.size();
    std::uint32_t x = 0;
    while (x < width) {
      while (x < width && !ink(x)) ++x;
      if (x == width) break;
      const std::uint32_t x0 = x;
      while (x < width && ink(x)) ++x;
      const auto label = static_cast<std::uint32_t>(parent.size());
      parent.push_back(label);
      thick_label.push_back(0);
      runs.push_back({x0, x, label});
    }
    // Joins with the runs of the row above that touch, corners included.
    if (y > 0) {
      std::size_t a = row_start[y - 1];
      const std::size_t a_end = row_start[y];
      for (std::size_t r = row_start[y]; r < runs.size(); ++r) {
        while (a < a_end && runs[a].x1 < runs[r].x0) ++a;  // ends left of the run's corner
        for (std::size_t b = a; b < a_end && runs[b].x0 <= runs[r].x1; ++b) {
          const std::uint32_t ra = root(parent, runs[b].label), rr = root(parent, runs[r].label);
          if (ra != rr) parent[std::max(ra, rr)] = std::min(ra, rr);
        }
      }
    }
    // A square of `thick` pixels of ink on a side (6 mm): no stroke is that wide.
    // Rows of strokes have no long run: the depths, all 0, stay so.
    const bool long_here =
        std::any_of(runs.begin() + static_cast<std::ptrdiff_t>(row_start[y]), runs.end(),
                    [thick](const Run &r) { return r.x1 - r.x0 >= thick; });
    if (!long_here && !deep) continue;
    deep = long_here;
    std::fill(long_run.begin(), long_run.end(), 0);
    for (std::size_t r = row_start[y]; r < runs.size(); ++r)
      if (runs[r].x1 - runs[r].x0 >= thick)
        std::fill(long_run.begin() + runs[r].x0 + thick - 1, long_run.begin() + runs[r].x1, 1);
    for (std::uint32_t i = 0; i < width; ++i)
      column_depth[i] =
          long_run[i]
              ? static_cast<std::uint16_t>(std::min<std::uint32_t>(column_depth[i] + 1u, 65535u))
              : 0;
    for (std::size_t r = row_start[y]; r < runs.size(); ++r)
      for (std::uint32_t i = runs[r].x0 + thick - 1; i < runs[r].x1; ++i)
        if (column_depth[i] >= thick) {
          thick_label[runs[r].label] = 1;
          break;
        }
  }
  row_start[height] = runs.size();
  std::vector<std::uint8_t>().swap(grey.plane);

  // Each component's size, extent and whether it holds a thick part.
  std::vector<std::uint32_t> index(parent.size(), ~0u);
  std::vector<Component> components;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::size_t r = row_start[y]; r < row_start[y + 1]; ++r) {
      const std::uint32_t top = root(parent, runs[r].label);
      if (index[top] == ~0u) {
        index[top] = static_cast<std::uint32_t>(components.size());
        components.emplace_back();
      }
      Component &c = components[index[top]];
      runs[r].label = index[top];
      c.area += runs[r].x1 - runs[r].x0;
      c.left = std::min(c.left, runs[r].x0);
      c.right = std::max(c.right, runs[r].x1);
      c.top = std::min(c.top, y);
      c.bottom = std::max(c.bottom, y + 1);
      c.thick = c.thick || thick_label[r] != 0;  // a run's first label is its index
    }

  // What is kept: no speck, nothing thick, and nothing wholly inside the
  // extent of something thick (the rest of a photograph's dark parts).
  const std::uint64_t speck = pixels_of(dpi, 0.2, 1) * std::uint64_t{pixels_of(dpi, 0.2, 1)};
  std::vector<const Component *> zones;
  for (const Component &c : components)
    if (c.thick) zones.push_back(&c);
  std::vector<std::uint8_t> keep(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Component &c = components[i];
    const bool inside = std::any_of(zones.begin(), zones.end(), [&c](const Component *z) {
      return c.left >= z->left && c.right <= z->right && c.top >= z->top && c.bottom <= z->bottom;
    });
    keep[i] = c.area >= std::max<std::uint64_t>(2, speck) && !c.thick && !inside;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t *bits = mask.bits.data() + y * mask.stride;
    for (std::size_t r = row_start[y]; r < row_start[y + 1]; ++r)
      if (keep[runs[r].label]) {
        set_bits(bits, runs[r].x0, runs[r].x1);
        mask.ink_pixels += runs[r].x1 - runs[r].x0;
      }
  }
  return mask;
}

}  // namespace brellum::ink
