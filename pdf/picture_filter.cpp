#include "picture_filter.h"

#include <algorithm>
#include <cmath>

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
    : width_(width),
      height_(height),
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
      for (unsigned c = 0; c < channels_; ++c)
        out[std::size_t{x} * channels_ + c] =
            static_cast<std::uint8_t>((std::uint64_t{sum[c]} + count / 2) / count);
    }
    std::fill(sum, sum + channels_ + 1, 0u);
  }
}

std::vector<std::uint8_t> MaskedReduction::finish() {
  if (!any_empty_ || !anything_added_) {
    std::vector<std::uint64_t>().swap(empty_);
    return std::move(image_);
  }
  // Push, then pull: halve the image level by level, each pixel the mean of
  // the added pixels under it with their count as weight; then each empty
  // pixel, from the coarsest level down, takes its parent's colour.
  struct Level {
    std::uint32_t width, height;
    std::vector<float> values;  // channels, then weight, per pixel
  };
  const unsigned stride = channels_ + 1;
  std::vector<Level> levels;
  {
    Level base{out_width_, out_height_, {}};
    base.values.resize(std::size_t{out_width_} * out_height_ * stride);
    for (std::size_t i = 0; i < std::size_t{out_width_} * out_height_; ++i) {
      const bool empty = (empty_[i / 64] >> (i % 64)) & 1u;
      float *v = base.values.data() + i * stride;
      for (unsigned c = 0; c < channels_; ++c) v[c] = empty ? 0.0f : image_[i * channels_ + c];
      v[channels_] = empty ? 0.0f : 1.0f;
    }
    levels.push_back(std::move(base));
  }
  while (levels.back().width > 1 || levels.back().height > 1) {
    const Level &fine = levels.back();
    Level coarse{(fine.width + 1) / 2, (fine.height + 1) / 2, {}};
    coarse.values.assign(std::size_t{coarse.width} * coarse.height * stride, 0.0f);
    for (std::uint32_t y = 0; y < fine.height; ++y)
      for (std::uint32_t x = 0; x < fine.width; ++x) {
        const float *from = fine.values.data() + (std::size_t{y} * fine.width + x) * stride;
        float *to = coarse.values.data() + (std::size_t{y / 2} * coarse.width + x / 2) * stride;
        // Weighted sums: a level's values are means once divided below.
        const float weight = from[channels_];
        for (unsigned c = 0; c < channels_; ++c) to[c] += from[c] * weight;
        to[channels_] += weight;
      }
    for (std::size_t i = 0; i < std::size_t{coarse.width} * coarse.height; ++i) {
      float *v = coarse.values.data() + i * stride;
      if (v[channels_] > 0)
        for (unsigned c = 0; c < channels_; ++c) v[c] /= v[channels_];
    }
    levels.push_back(std::move(coarse));
  }
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    Level &fine = levels[k];
    const Level &coarse = levels[k + 1];
    for (std::uint32_t y = 0; y < fine.height; ++y)
      for (std::uint32_t x = 0; x < fine.width; ++x) {
        float *v = fine.values.data() + (std::size_t{y} * fine.width + x) * stride;
        if (v[channels_] > 0) continue;
        const float *parent =
            coarse.values.data() + (std::size_t{y / 2} * coarse.width + x / 2) * stride;
        for (unsigned c = 0; c < channels_; ++c) v[c] = parent[c];
        v[channels_] = -1.0f;  // filled, not added: weighs nothing further down
      }
    if (k > 0) levels.pop_back();
  }
  const Level &base = levels.front();
  for (std::size_t i = 0; i < std::size_t{out_width_} * out_height_; ++i) {
    if (((empty_[i / 64] >> (i % 64)) & 1u) == 0) continue;
    for (unsigned c = 0; c < channels_; ++c)
      image_[i * channels_ + c] = static_cast<std::uint8_t>(
          std::lround(std::clamp(base.values[i * stride + c], 0.0f, 255.0f)));
  }
  std::vector<std::uint64_t>().swap(empty_);
  return std::move(image_);
}

}  // namespace brellum::pdf
