// A page reduced to a lower resolution from some of its pixels only: each
// pixel of the result is the mean of the page's pixels under it that were
// added, and one with none under it takes the colour around it. Text pixels
// are left out, so letters leave no pale halo in the picture around them.
#pragma once

#include <cstdint>
#include <vector>

namespace brellum::pdf {

class MaskedReduction {
 public:
  // `width` x `height` pixels in, `out_width` x `out_height` out (at most as
  // many), `channels` bytes per pixel. The sums of one row of the result are
  // all it keeps besides the result.
  MaskedReduction(std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                  std::uint32_t out_height, unsigned channels);

  // Adds the pixel at column `x` of the current row; add_rgb and add_grey
  // for three channels and one.
  void add(std::uint32_t x, const std::uint8_t *colour) noexcept {
    std::uint32_t *sum = sums_.data() + std::size_t{column_[x]} * (channels_ + 1);
    for (unsigned c = 0; c < channels_; ++c) sum[c] += colour[c];
    ++sum[channels_];
  }
  void add_rgb(std::uint32_t x, std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
    std::uint32_t *sum = sums_.data() + std::size_t{column_[x]} * 4;
    sum[0] += red;
    sum[1] += green;
    sum[2] += blue;
    ++sum[3];
  }
  void add_grey(std::uint32_t x, std::uint8_t value) noexcept {
    std::uint32_t *sum = sums_.data() + std::size_t{column_[x]} * 2;
    sum[0] += value;
    ++sum[1];
  }
  // Ends the current row of the page (rows come top first).
  void end_row();

  bool anything_added() const noexcept { return anything_added_; }

  // The result, top row first, `channels` bytes per pixel, its empty pixels
  // filled from the colour around them: the mean of their neighbourhood,
  // widened until it holds added pixels. Call once, after the last row.
  std::vector<std::uint8_t> finish();

  std::uint32_t out_width() const noexcept { return out_width_; }
  std::uint32_t out_height() const noexcept { return out_height_; }
  unsigned channels() const noexcept { return channels_; }

 private:
  std::uint32_t height_, out_width_, out_height_;
  unsigned channels_;
  std::vector<std::uint32_t> column_;  // the result's column of each page column
  std::vector<std::uint32_t> sums_;    // per result column: channels, then count
  std::vector<std::uint8_t> image_;
  std::vector<std::uint64_t> empty_;  // a bit per pixel of the result
  std::uint32_t row_ = 0;             // the page's current row
  bool anything_added_ = false;
  bool any_empty_ = false;
};

// How many pixels a side of `pixels` at `resolution` has at `target`
// resolution: at least 1, never more than it had, and never so few that one
// pixel of the result covers more than 4096 of the page's on a side.
std::uint32_t reduced_size(std::uint32_t pixels, double resolution, double target);

}  // namespace brellum::pdf
