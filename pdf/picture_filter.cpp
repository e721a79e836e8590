#include "picture_filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace brellum::pdf {

std::uint32_t reduced_size(std::uint32_t pixels, double resolution, double target) {
  if (pixels == 0) return 0;
  const double wanted = std::round(static_cast<double>(pixels) * target / resolution);
  const std::uint32_t fewest = (pixels + 4095) / 4096;  // keeps each sum within 32 bits
  if (!(wanted < pixels)) return pixels;
  return std::max(fewest, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(wanted)));
}

MaskedReduction::MaskedReduction(std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                                 std::uint32_t out_height, unsigned channels)
    : height_(height),
      out_width_(out_width),
      out_height_(out_height),
      channels_(channels),
      column_(width),
      sums_(std::size_t{out_width} * (channels + 1)),
      image_(std::size_t{out_width} * out_height * channels),
      empty_((std::size_t{out_width} * out_height + 63) / 64) {
  for (std::uint32_t x = 0; x < width; ++x)
    column_[x] = static_cast<std::uint32_t>(std::uint64_t{x} * out_width / width);
}

void MaskedReduction::end_row() {
  const std::uint32_t out_row =
      static_cast<std::uint32_t>(std::uint64_t{row_} * out_height_ / height_);
  ++row_;
  const bool last = row_ == height_ || static_cast<std::uint32_t>(std::uint64_t{row_} *
                                                                  out_height_ / height_) != out_row;
  if (!last) return;
  std::uint8_t *out = image_.data() + std::size_t{out_row} * out_width_ * channels_;
  for (std::uint32_t x = 0; x < out_width_; ++x) {
    std::uint32_t *sum = sums_.data() + std::size_t{x} * (channels_ + 1);
    const std::uint32_t count = sum[channels_];
    if (count == 0) {
      const std::size_t bit = std::size_t{out_row} * out_width_ + x;
      empty_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      any_empty_ = true;
    } else {
      anything_added_ = true;
      // One division per pixel, not one per channel: the mean is rounded
      // to a byte, where a float's precision is plenty. The sums are never
      // negative, so adding a half rounds.
      const float scale = 1.0f / static_cast<float>(count);
      for (unsigned c = 0; c < channels_; ++c)
        out[std::size_t{x} * channels_ + c] =
            // NOLINTNEXTLINE(bugprone-incorrect-roundings)
            static_cast<std::uint8_t>(static_cast<float>(sum[c]) * scale + 0.5f);
    }
    std::fill(sum, sum + channels_ + 1, 0u);
  }
}

std::vector<std::uint8_t> MaskedReduction::finish() {
  if (!any_empty_ || !anything_added_) {
    std::vector<std::uint64_t>().swap(empty_);
    return std::move(image_);
  }
  // Push, then pull: halve the result level by level, each pixel of a level
  // summing the added pixels under it; then, from the coarsest level down,
  // each pixel with nothing under it takes its parent's mean.
  struct Level {
    std::uint32_t width, height;
    std::vector<std::uint32_t> sums;    // channels per pixel
    std::vector<std::uint32_t> counts;  // added pixels under each
    std::vector<std::uint8_t> means;    // channels per pixel, filled on the way down
  };
  const unsigned ch = channels_;
  const auto is_empty = [&](std::size_t i) { return ((empty_[i / 64] >> (i % 64)) & 1u) != 0; };
  std::vector<Level> levels;
  std::uint32_t w = out_width_, h = out_height_;
  while (w > 1 || h > 1) {
    Level coarse{(w + 1) / 2, (h + 1) / 2, {}, {}, {}};
    coarse.sums.assign(std::size_t{coarse.width} * coarse.height * ch, 0);
    coarse.counts.assign(std::size_t{coarse.width} * coarse.height, 0);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t i = std::size_t{y} * w + x;
        const std::size_t parent = std::size_t{y / 2} * coarse.width + x / 2;
        if (levels.empty()) {
          if (is_empty(i)) continue;
          for (unsigned c = 0; c < ch; ++c) coarse.sums[parent * ch + c] += image_[i * ch + c];
          ++coarse.counts[parent];
        } else {
          const Level &fine = levels.back();
          for (unsigned c = 0; c < ch; ++c) coarse.sums[parent * ch + c] += fine.sums[i * ch + c];
          coarse.counts[parent] += fine.counts[i];
        }
      }
    w = coarse.width;
    h = coarse.height;
    levels.push_back(std::move(coarse));
  }
  // Means from the top down; the top level has everything under it.
  for (std::size_t k = levels.size(); k-- > 0;) {
    Level &level = levels[k];
    level.means.resize(level.sums.size());
    for (std::size_t i = 0; i < level.counts.size(); ++i) {
      const std::uint32_t n = level.counts[i];
      if (n > 0) {
        for (unsigned c = 0; c < ch; ++c)
          level.means[i * ch + c] =
              static_cast<std::uint8_t>((std::uint64_t{level.sums[i * ch + c]} + n / 2) / n);
        continue;
      }
      const Level &parent = levels[k + 1];  // never the top: it is not empty
      const std::size_t y = i / level.width, x = i % level.width;
      const std::size_t p = (y / 2) * parent.width + x / 2;
      std::copy_n(parent.means.begin() + static_cast<std::ptrdiff_t>(p * ch), ch,
                  level.means.begin() + static_cast<std::ptrdiff_t>(i * ch));
    }
    if (k + 1 < levels.size()) levels.pop_back();  // the parent is done with
    std::vector<std::uint32_t>().swap(level.sums);
  }
  const Level &first = levels.front();
  for (std::uint32_t y = 0; y < out_height_; ++y)
    for (std::uint32_t x = 0; x < out_width_; ++x) {
      const std::size_t i = std::size_t{y} * out_width_ + x;
      if (!is_empty(i)) continue;
      const std::size_t p = std::size_t{y / 2} * first.width + x / 2;
      std::copy_n(first.means.begin() + static_cast<std::ptrdiff_t>(p * ch), ch,
                  image_.begin() + static_cast<std::ptrdiff_t>(i * ch));
    }
  std::vector<std::uint64_t>().swap(empty_);
  return std::move(image_);
}

}  // namespace brellum::pdf
