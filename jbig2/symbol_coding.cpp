// Symbol dictionaries and text regions (T.88 6.4, 6.5, 7.4.3, 7.4.4), with
// arithmetic coding throughout. A shape met more than once is a dictionary
// symbol; a shape met once is either the refinement of a dictionary symbol
// it resembles or a symbol of its own. Refinement codes the page's pixels
// against the symbol's, so every placed bitmap is the page's exactly.
#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "jbig2.h"
#include "region_coding.h"
#include "segments.h"
#include "symbols.h"

namespace brellum::jbig2 {
namespace {

// Near matches are looked for among shapes of about the same size.
constexpr std::uint32_t kMatchWidth = 64;
constexpr int kSizeSlack = 2;
constexpr std::uint32_t kMaxCompared = 400;

// A shape of the run, with its rows as 64-bit words for the comparison.
struct Shape {
  const Bitmap *bitmap = nullptr;
  std::uint32_t uses = 0;
  std::uint32_t first_page = 0;
  bool many_pages = false;
  std::uint32_t black = 0;
  std::vector<std::uint64_t> rows;  // left pixel in the top bit; empty when too wide
  // What codes it: a dictionary symbol of its own, or a refinement of one.
  std::int64_t symbol = -1;
  std::int64_t base = -1;  // shape index of the symbol it refines
  int dx = 0, dy = 0;      // where the base's corner lies in this shape
};

void fill_rows(Shape &s) {
  const Bitmap &b = *s.bitmap;
  std::uint32_t black = 0;
  for (std::uint8_t byte : b.bits) black += static_cast<std::uint32_t>(__builtin_popcount(byte));
  s.black = black;
  if (b.width > kMatchWidth) return;
  s.rows.assign(b.height, 0);
  for (std::uint32_t y = 0; y < b.height; ++y) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.stride; ++i)
      v |= static_cast<std::uint64_t>(b.bits[y * b.stride + i]) << (56 - 8 * i);
    s.rows[y] = v;
  }
}

// Pixels that differ between `a` and `b` with b's corner at (dx, dy) in a;
// stops counting past `limit`.
std::uint32_t mismatch(const Shape &a, const Shape &b, int dx, int dy, std::uint32_t limit) {
  std::uint32_t count = 0;
  const int ha = static_cast<int>(a.rows.size()), hb = static_cast<int>(b.rows.size());
  const int top = std::min(0, dy), bottom = std::max(ha, dy + hb);
  for (int y = top; y < bottom; ++y) {
    const std::uint64_t ra = y >= 0 && y < ha ? a.rows[static_cast<std::size_t>(y)] : 0;
    const int yb = y - dy;
    std::uint64_t rb = yb >= 0 && yb < hb ? b.rows[static_cast<std::size_t>(yb)] : 0;
    rb = dx >= 0 ? rb >> dx : rb << -dx;
    count += static_cast<std::uint32_t>(__builtin_popcountll(ra ^ rb));
    if (count > limit) return count;
  }
  return count;
}

std::int64_t floor_half(std::int64_t v) {
  return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

int code_length(std::size_t symbols) {
  int bits = 0;
  while ((std::size_t{1} << bits) < symbols) ++bits;
  return bits;
}

// One symbol dictionary segment's data: `symbols` in the order given,
// which must run by height then width.
std::string dictionary_data(const std::vector<const Bitmap *> &symbols) {
  std::string d;
  put_u16(d, 0);  // arithmetic, no refinement, template 0
  for (int v : {3, -1, -3, -1, 2, -2, -2, -2}) put_u8(d, static_cast<unsigned>(v));
  put_u32(d, static_cast<std::uint32_t>(symbols.size()));
  put_u32(d, static_cast<std::uint32_t>(symbols.size()));
  MqEncoder mq;
  MqContexts generic(kGenericContexts, 0);
  IntegerCoder iadh, iadw, iaex;
  std::size_t i = 0;
  std::int64_t height = 0;
  while (i < symbols.size()) {
    const std::int64_t h = symbols[i]->height;
    iadh.encode(mq, h - height);
    height = h;
    std::int64_t width = 0;
    for (; i < symbols.size() && symbols[i]->height == h; ++i) {
      iadw.encode(mq, symbols[i]->width - width);
      width = symbols[i]->width;
      encode_generic(mq, generic, symbols[i]->view(), false);
    }
    iadw.encode_oob(mq);
  }
  // Every symbol exported: a run of none left out, then all.
  iaex.encode(mq, 0);
  iaex.encode(mq, static_cast<std::int64_t>(symbols.size()));
  d += mq.finish();
  return d;
}

struct Instance {
  std::uint32_t x, y;  // top left
  std::uint32_t shape;
};

// A text region of the whole page, symbols placed by their bottom left
// corner in strips of 2^log_strips rows.
std::string text_region_data(std::uint32_t width, std::uint32_t height,
                             std::vector<Instance> instances, const std::vector<Shape> &shapes,
                             const std::vector<std::uint32_t> &symbol_id, std::size_t symbol_count,
                             bool refine, unsigned log_strips) {
  const std::uint32_t kStrips = 1u << log_strips;
  auto bottom = [&](const Instance &i) { return i.y + shapes[i.shape].bitmap->height - 1; };
  std::sort(instances.begin(), instances.end(), [&](const Instance &a, const Instance &b) {
    const std::uint32_t sa = bottom(a) / kStrips, sb = bottom(b) / kStrips;
    return sa != sb ? sa < sb : a.x != b.x ? a.x < b.x : bottom(a) < bottom(b);
  });
  std::string d;
  put_region_info(d, width, height, 0, 0);
  // Bottom-left corner, OR, no offset of S; refinement template 0.
  put_u16(d, (refine ? 0x0002u : 0u) | (log_strips << 2) | (0u << 4));
  if (refine)
    for (int v : {-1, -1, -1, -1}) put_u8(d, static_cast<unsigned>(v));
  put_u32(d, static_cast<std::uint32_t>(instances.size()));

  MqEncoder mq;
  IntegerCoder iadt, iafs, iads, iait, iari, iardw, iardh, iardx, iardy;
  SymbolIdCoder iaid(code_length(symbol_count));
  MqContexts refinement(refine ? kRefinementContexts : 0, 0);
  iadt.encode(mq, 0);
  std::int64_t strip_t = 0, first_s = 0;
  std::size_t i = 0;
  while (i < instances.size()) {
    const std::int64_t strip = std::int64_t{bottom(instances[i]) / kStrips} * kStrips;
    iadt.encode(mq, (strip - strip_t) / kStrips);
    strip_t = strip;
    std::int64_t cur_s = 0;
    bool first = true;
    for (; i < instances.size() && std::int64_t{bottom(instances[i]) / kStrips} * kStrips == strip;
         ++i) {
      const Instance &in = instances[i];
      const Shape &shape = shapes[in.shape];
      if (first) {
        iafs.encode(mq, in.x - first_s);
        first_s = in.x;
        first = false;
      } else {
        iads.encode(mq, in.x - cur_s);
      }
      cur_s = in.x;
      if (kStrips > 1) iait.encode(mq, bottom(in) - strip);
      const bool refined = shape.symbol < 0;
      const std::uint32_t id =
          symbol_id[static_cast<std::size_t>(refined ? shapes[shape.base].symbol : shape.symbol)];
      iaid.encode(mq, id);
      if (refine) {
        iari.encode(mq, refined ? 1 : 0);
        if (refined) {
          const Bitmap &base = *shapes[static_cast<std::size_t>(shape.base)].bitmap;
          const std::int64_t rdw = std::int64_t{shape.bitmap->width} - base.width;
          const std::int64_t rdh = std::int64_t{shape.bitmap->height} - base.height;
          iardw.encode(mq, rdw);
          iardh.encode(mq, rdh);
          iardx.encode(mq, shape.dx - floor_half(rdw));
          iardy.encode(mq, shape.dy - floor_half(rdh));
          encode_refinement(mq, refinement, shape.bitmap->view(), base.view(), shape.dx, shape.dy);
        }
      }
      cur_s += shape.bitmap->width - 1;
    }
    iads.encode_oob(mq);
  }
  d += mq.finish();
  return d;
}

}  // namespace

EncodedRun encode_run(const std::vector<const PageSymbols *> &pages) {
  EncodedRun out;
  // The run's distinct shapes, and each page's components as shapes of the run.
  std::vector<Shape> shapes;
  std::vector<std::vector<Instance>> page_instances(pages.size());
  {
    std::unordered_multimap<std::uint64_t, std::uint32_t> seen;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      std::vector<std::uint32_t> local(pages[p]->shapes.size());
      for (std::size_t s = 0; s < pages[p]->shapes.size(); ++s) {
        const Bitmap &bm = pages[p]->shapes[s];
        const std::uint64_t h = shape_hash(bm);
        std::uint32_t found = UINT32_MAX;
        for (auto [it, last] = seen.equal_range(h); it != last; ++it)
          if (*shapes[it->second].bitmap == bm) found = it->second;
        if (found == UINT32_MAX) {
          found = static_cast<std::uint32_t>(shapes.size());
          seen.emplace(h, found);
          Shape shape;
          shape.bitmap = &bm;
          shape.first_page = static_cast<std::uint32_t>(p);
          fill_rows(shape);
          shapes.push_back(std::move(shape));
        } else if (shapes[found].first_page != p) {
          shapes[found].many_pages = true;
        }
        local[s] = found;
      }
      for (const Placement &pl : pages[p]->placements) {
        ++shapes[local[pl.shape]].uses;
        page_instances[p].push_back({pl.x, pl.y, local[pl.shape]});
      }
    }
  }
  // Shapes met more often first: they become the symbols the rest refine.
  std::vector<std::uint32_t> order(shapes.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return shapes[a].uses > shapes[b].uses;
  });
  std::vector<std::uint32_t> symbols;  // shape index of each dictionary symbol
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_size;
  auto size_key = [](std::uint32_t w, std::uint32_t h) { return std::uint64_t{w} << 32 | h; };
  for (std::uint32_t s : order) {
    Shape &shape = shapes[s];
    const Bitmap &bm = *shape.bitmap;
    if (shape.uses == 1 && !shape.rows.empty()) {
      // The closest symbol of about this size, if it is close enough that
      // refining it costs less than a symbol of its own.
      std::uint32_t best = UINT32_MAX, best_count = shape.black / 5 + 2;
      std::uint32_t compared = 0;
      int best_dx = 0, best_dy = 0;
      for (int dh = -kSizeSlack; dh <= kSizeSlack; ++dh)
        for (int dw = -kSizeSlack; dw <= kSizeSlack; ++dw) {
          const std::int64_t w = std::int64_t{bm.width} + dw, h = std::int64_t{bm.height} + dh;
          if (w <= 0 || h <= 0) continue;
          auto it =
              by_size.find(size_key(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
          if (it == by_size.end()) continue;
          for (std::uint32_t candidate : it->second) {
            // Most used first: past a few hundred, a better match is unlikely
            // and the time would grow with the square of the shapes.
            if (++compared > kMaxCompared) break;
            const int cx = static_cast<int>(floor_half(-dw)),
                      cy = static_cast<int>(floor_half(-dh));
            const std::uint32_t count = mismatch(shape, shapes[candidate], cx, cy, best_count);
            if (count < best_count) {
              best = candidate;
              best_count = count;
              best_dx = cx;
              best_dy = cy;
            }
          }
        }
      if (best != UINT32_MAX) {
        shape.base = best;
        shape.dx = best_dx;
        shape.dy = best_dy;
        if (shape.first_page != shapes[best].first_page) shapes[best].many_pages = true;
        continue;
      }
    }
    shape.symbol = static_cast<std::int64_t>(symbols.size());
    symbols.push_back(s);
    if (!shape.rows.empty()) by_size[size_key(bm.width, bm.height)].push_back(s);
  }
  // Symbols of more than one page go to the globals, the rest to their page.
  std::vector<std::vector<std::uint32_t>> local(pages.size());
  std::vector<std::uint32_t> global;
  for (std::uint32_t s : symbols) {
    if (shapes[s].many_pages)
      global.push_back(s);
    else
      local[shapes[s].first_page].push_back(s);
  }
  auto by_height = [&](std::vector<std::uint32_t> &list) {
    std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
      const Bitmap &x = *shapes[a].bitmap, &y = *shapes[b].bitmap;
      return x.height != y.height ? x.height < y.height : x.width < y.width;
    });
  };
  auto bitmaps = [&](const std::vector<std::uint32_t> &list) {
    std::vector<const Bitmap *> out;
    out.reserve(list.size());
    for (std::uint32_t s : list) out.push_back(shapes[s].bitmap);
    return out;
  };
  by_height(global);
  std::vector<std::uint32_t> symbol_id(symbols.size());
  for (std::size_t i = 0; i < global.size(); ++i)
    symbol_id[static_cast<std::size_t>(shapes[global[i]].symbol)] = static_cast<std::uint32_t>(i);
  const bool has_globals = !global.empty();
  if (has_globals)
    put_segment(out.globals, 0, kSymbolDictionary, 0, {}, dictionary_data(bitmaps(global)));

  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::string stream;
    std::uint32_t number = has_globals ? 1 : 0;
    put_segment(stream, number++, kPageInformation, 1, {},
                page_information(pages[p]->width, pages[p]->height));
    std::vector<std::uint32_t> referred;
    if (has_globals) referred.push_back(0);
    by_height(local[p]);
    for (std::size_t i = 0; i < local[p].size(); ++i)
      symbol_id[static_cast<std::size_t>(shapes[local[p][i]].symbol)] =
          static_cast<std::uint32_t>(global.size() + i);
    if (!local[p].empty()) {
      referred.push_back(number);
      put_segment(stream, number++, kSymbolDictionary, 1, {}, dictionary_data(bitmaps(local[p])));
    }
    if (!page_instances[p].empty()) {
      bool refine = false;
      for (const Instance &in : page_instances[p]) refine |= shapes[in.shape].symbol < 0;
      // The strip height that suits the page's lines best: coding is
      // cheap next to finding the components.
      std::string best;
      for (unsigned log_strips = 0; log_strips < 4; ++log_strips) {
        std::string data =
            text_region_data(pages[p]->width, pages[p]->height, page_instances[p], shapes,
                             symbol_id, global.size() + local[p].size(), refine, log_strips);
        if (best.empty() || data.size() < best.size()) best = std::move(data);
      }
      put_segment(stream, number++, kImmediateTextRegion, 1, referred, best);
    }
    // Pages of many small unlike shapes (speckle, halftone, dense scans)
    // may code smaller as one generic region, and take it then. Text whose
    // symbols recur costs under two bytes a component: no need to look.
    // Numbered after the globals' segment, as a stream that goes with them.
    if (stream.size() > 2 * page_instances[p].size() + 64) {
      std::string generic = encode_generic_page(paint(*pages[p]).view(), has_globals ? 1 : 0);
      if (generic.size() < stream.size()) stream = std::move(generic);
    }
    out.pages.push_back(std::move(stream));
  }
  return out;
}

std::string encode_page(const BitmapView &page) {
  const PageSymbols symbols = collect_symbols(page);
  return encode_run({&symbols}).pages.front();
}

}  // namespace brellum::jbig2
