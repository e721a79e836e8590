// The two low-resolution layers beside the mask: the ink's colour and the
// picture the mask leaves.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "find_ink.h"

namespace brellum::ink {

namespace {

// sum / n, rounded; a cell's sums are small, and a 32-bit division is quicker.
std::uint8_t mean(std::uint64_t sum, std::uint64_t n) noexcept {
  const std::uint64_t half_up = sum + n / 2;
  if (half_up <= UINT32_MAX)
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(half_up) /
                                     static_cast<std::uint32_t>(n));
  return static_cast<std::uint8_t>(half_up / n);
}

// The means of an image given as sums (per pixel, its channels' then how
// many were added); pixels with nothing under them take the colour around
// them: the image is halved level by level, each level's pixel summing what
// is under it, and from the coarsest level down an empty pixel takes its
// parent's mean.
std::vector<std::uint8_t> pyramid_means(std::vector<std::uint64_t> sums, std::uint32_t width,
                                        std::uint32_t height, unsigned ch) {
  const unsigned step = ch + 1;
  std::vector<std::vector<std::uint64_t>> levels;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  levels.push_back(std::move(sums));
  sizes.emplace_back(width, height);
  while (sizes.back().first > 1 || sizes.back().second > 1) {
    const auto [w, h] = sizes.back();
    const std::uint32_t cw = (w + 1) / 2, chh = (h + 1) / 2;
    std::vector<std::uint64_t> coarse(std::size_t{cw} * chh * step, 0);
    const std::vector<std::uint64_t> &fine = levels.back();
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint64_t *f = fine.data() + (std::size_t{y} * w + x) * step;
        std::uint64_t *c = coarse.data() + (std::size_t{y / 2} * cw + x / 2) * step;
        for (unsigned k = 0; k < step; ++k) c[k] += f[k];
      }
    levels.push_back(std::move(coarse));
    sizes.emplace_back(cw, chh);
  }
  // Means from the top down; a level's empty pixels take their parent's.
  std::vector<std::uint8_t> parent_means(ch, 255);
  std::vector<std::uint8_t> means;
  for (std::size_t k = levels.size(); k-- > 0;) {
    const auto [w, h] = sizes[k];
    std::vector<std::uint8_t> here(std::size_t{w} * h * ch);
    // `levels` shrinks as it is read; `sizes` keeps every level.
    const bool has_parent = k + 1 < sizes.size();
    const std::uint32_t pw = has_parent ? sizes[k + 1].first : 1;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint64_t *s = levels[k].data() + (std::size_t{y} * w + x) * step;
        std::uint8_t *m = here.data() + (std::size_t{y} * w + x) * ch;
        if (s[ch] > 0) {
          for (unsigned c = 0; c < ch; ++c) m[c] = mean(s[c], s[ch]);
        } else if (has_parent) {
          std::copy_n(means.data() + (std::size_t{y / 2} * pw + x / 2) * ch, ch, m);
        } else {
          std::copy_n(parent_means.data(), ch, m);  // nothing at all: white
        }
      }
    means = std::move(here);
    levels.pop_back();
  }
  return means;
}

// Sums of the pixels under each pixel of a reduced image, then their means
// as `pyramid_means` makes them. The image's sums are summed a row at a time
// and only the level above them is kept: it is a quarter of their size.
class Sums {
 public:
  Sums(std::uint32_t width, std::uint32_t height, unsigned channels)
      : width_(width),
        height_(height),
        channels_(channels),
        row_(std::size_t{width} * (channels + 1), 0),
        means_(std::size_t{width} * height * channels),
        empty_(std::size_t{width} * height, 0),
        coarse_(std::size_t{(width + 1) / 2} * ((height + 1) / 2) * (channels + 1), 0) {}

  // The sums of reduced row `y` (per pixel, its channels' then how many were
  // added), the rows taken top to bottom.
  std::uint64_t *row(std::uint32_t y) noexcept {
    while (current_ < y) next_row();
    return row_.data();
  }

  Reduced finish() {
    while (current_ < height_) next_row();
    const unsigned ch = channels_;
    const std::uint32_t cw = (width_ + 1) / 2;
    const bool has_parent = width_ > 1 || height_ > 1;
    std::vector<std::uint8_t> parent(ch, 255);  // nothing at all: white
    if (has_parent) parent = pyramid_means(std::move(coarse_), cw, (height_ + 1) / 2, ch);
    for (std::uint32_t y = 0; y < height_; ++y)
      for (std::uint32_t x = 0; x < width_; ++x)
        if (empty_[std::size_t{y} * width_ + x])
          std::copy_n(parent.data() + (has_parent ? (std::size_t{y / 2} * cw + x / 2) * ch : 0), ch,
                      means_.data() + (std::size_t{y} * width_ + x) * ch);
    return {width_, height_, ch, std::move(means_), added_ > 0};
  }

 private:
  // The current row's means, its empty pixels, its share of the level above.
  void next_row() {
    const unsigned ch = channels_, step = ch + 1;
    const std::uint32_t cw = (width_ + 1) / 2;
    for (std::uint32_t x = 0; x < width_; ++x) {
      const std::uint64_t *s = row_.data() + std::size_t{x} * step;
      const std::size_t at = std::size_t{current_} * width_ + x;
      if (s[ch] > 0) {
        for (unsigned c = 0; c < ch; ++c) means_[at * ch + c] = mean(s[c], s[ch]);
        added_ += s[ch];
      } else {
        empty_[at] = 1;
      }
      std::uint64_t *c = coarse_.data() + (std::size_t{current_ / 2} * cw + x / 2) * step;
      for (unsigned k = 0; k < step; ++k) c[k] += s[k];
    }
    std::fill(row_.begin(), row_.end(), 0);
    ++current_;
  }

  std::uint32_t width_, height_;
  unsigned channels_;
  std::uint32_t current_ = 0;  // the row being summed
  std::uint64_t added_ = 0;
  std::vector<std::uint64_t> row_;
  std::vector<std::uint8_t> means_;
  std::vector<std::uint8_t> empty_;
  std::vector<std::uint64_t> coarse_;
};

// Adds to `cells`, a row of Sums, the pixels of a page row whose bits are
// set in `take` (leftmost pixel in the high bit), each to the cell of its
// column; `colour(x)` gives a pixel's channels.
template <unsigned Channels, class Colour>
void add_pixels(std::uint64_t *cells, const std::uint32_t *column, const std::uint8_t *take,
                std::uint32_t width, Colour colour) {
  for (std::uint32_t x8 = 0; x8 < width; x8 += 8) {
    const unsigned byte = take[x8 / 8];
    if (byte == 0) continue;
    const std::uint32_t end = std::min(width, x8 + 8);
    for (std::uint32_t x = x8; x < end; ++x) {
      if ((byte & (0x80u >> (x - x8))) == 0) continue;
      std::uint64_t *s = cells + std::size_t{column[x]} * (Channels + 1);
      const std::array<std::uint8_t, 3> c = colour(x);
      for (unsigned k = 0; k < Channels; ++k) s[k] += c[k];
      ++s[Channels];
    }
  }
}

// The same for row `y` of the page, in one channel (a grey page's) or three.
void add_row(const PageView &page, std::uint32_t y, unsigned channels, std::uint64_t *cells,
             const std::uint32_t *column, const std::uint8_t *take) {
  const std::uint8_t *row = page.row(y);
  if (page.bytes_per_pixel == 3) {
    const auto rgb = [row, &page](std::uint32_t x) {
      const std::uint8_t *p = row + 3 * std::size_t{x};
      return std::array<std::uint8_t, 3>{p[page.red], p[page.green], p[page.blue]};
    };
    if (channels == 3)
      add_pixels<3>(cells, column, take, page.width, rgb);
    else
      add_pixels<1>(cells, column, take, page.width, rgb);
  } else {
    const auto looked_up = [row, &page](std::uint32_t x) { return page.colours[row[x]]; };
    if (channels == 3)
      add_pixels<3>(cells, column, take, page.width, looked_up);
    else
      add_pixels<1>(cells, column, take, page.width, looked_up);
  }
}

// The page's column (or row) of each reduced one.
std::vector<std::uint32_t> cells(std::uint32_t pixels, std::uint32_t reduced) {
  std::vector<std::uint32_t> cell(pixels);
  for (std::uint32_t i = 0; i < pixels; ++i)
    cell[i] = static_cast<std::uint32_t>(std::uint64_t{i} * reduced / pixels);
  return cell;
}

}  // namespace

InkColour ink_colour(const PageView &page, const InkMask &mask, unsigned block) {
  InkColour result;
  result.block = std::max(1u, block);
  const std::uint32_t w = (page.width + result.block - 1) / result.block;
  const std::uint32_t h = (page.height + result.block - 1) / result.block;
  const unsigned channels = page.grey ? 1 : 3;
  Sums sums(w, h, channels);
  std::vector<std::uint8_t> black(std::size_t{w} * h, 0);
  std::vector<std::uint32_t> column(page.width);
  for (std::uint32_t x = 0; x < page.width; ++x) column[x] = x / result.block;
  for (std::uint32_t y = 0; y < page.height; ++y)
    add_row(page, y, channels, sums.row(y / result.block), column.data(), mask.row(y));
  result.colour = sums.finish();
  // Ink that is dark and without a hue is black, exactly.
  std::uint8_t *p = result.colour.pixels.data();
  for (std::size_t i = 0; i < black.size(); ++i, p += channels) {
    const std::uint8_t lo = *std::min_element(p, p + channels);
    const std::uint8_t hi = *std::max_element(p, p + channels);
    if (hi < black_ink_below && hi - lo <= black_ink_greyness) {
      black[i] = 1;
      std::fill(p, p + channels, 0);
    }
  }
  result.black = std::move(black);
  return result;
}

Reduced picture_without_ink(const PageView &page, const InkMask &mask, std::uint32_t width,
                            std::uint32_t height) {
  width = std::clamp<std::uint32_t>(width, 1, std::max(1u, page.width));
  height = std::clamp<std::uint32_t>(height, 1, std::max(1u, page.height));
  const unsigned channels = page.grey ? 1 : 3;
  Sums sums(width, height, channels);
  const std::vector<std::uint32_t> column = cells(page.width, width);
  std::vector<std::uint8_t> left(mask.stride);  // the pixels the mask leaves
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const std::uint8_t *bits = mask.row(y);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = static_cast<std::uint8_t>(~bits[i]);
    const auto out_y = static_cast<std::uint32_t>(std::uint64_t{y} * height / page.height);
    add_row(page, y, channels, sums.row(out_y), column.data(), left.data());
  }
  return sums.finish();
}

}  // namespace brellum::ink
