#include "region_coding.h"

#include <algorithm>
#include <cstring>

namespace brellum::jbig2 {
namespace {

constexpr int kPad = 4;

// Each byte's eight pixels, a byte a pixel.
struct Spread {
  std::uint8_t pixels[256][8];
  Spread() noexcept : pixels() {
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned i = 0; i < 8; ++i) pixels[b][i] = (b >> (7 - i)) & 1;
  }
};

// One row a byte a pixel, with white margins either side.
void unpack(const BitmapView &image, std::uint32_t y, std::uint8_t *out) {
  static const Spread spread;
  const std::uint8_t *row = image.rows + static_cast<std::size_t>(y) * image.stride;
  const std::uint32_t whole = image.width >> 3;
  for (std::uint32_t i = 0; i < whole; ++i)
    std::memcpy(out + std::size_t{8} * i, spread.pixels[row[i]], 8);
  for (std::uint32_t x = whole << 3; x < image.width; ++x)
    out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace

void encode_generic(MqEncoder &mq, MqContexts &contexts, const BitmapView &image,
                    bool typical_prediction) {
  const std::size_t w = image.width;
  const std::size_t span = w + std::size_t{2} * kPad;
  std::vector<std::uint8_t> buffer(3 * span, 0);
  std::uint8_t *above2 = buffer.data() + kPad;
  std::uint8_t *above1 = above2 + span;
  std::uint8_t *row = above1 + span;
  // The rows move up by their pointers; the oldest becomes the next row,
  // whose margins stay white.
  auto next_row = [&] {
    std::uint8_t *oldest = above2;
    above2 = above1;
    above1 = row;
    row = oldest;
  };
  // The context of a row that repeats the one above (T.88 6.2.5.7).
  constexpr std::size_t kSltp = 0x9B25;
  int ltp = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    unpack(image, y, row);
    if (typical_prediction) {
      const int same = std::memcmp(row, above1, w) == 0 ? 1 : 0;
      const int sltp = same ^ ltp;
      mq.encode(contexts[kSltp], sltp);
      ltp = same;
      if (same) {
        next_row();
        continue;
      }
    }
    // Row y-2 gives x-2..x+2, row y-1 x-3..x+3, row y x-4..x-1, with the
    // nominal adaptive pixels (3,-1), (-3,-1), (2,-2), (-2,-2) among them.
    std::uint32_t w2 = 0, w1 = 0, w0 = 0;
    for (int i = -2; i < 2; ++i) w2 = (w2 << 1) | above2[i];
    for (int i = -3; i < 3; ++i) w1 = (w1 << 1) | above1[i];
    for (std::size_t x = 0; x < w; ++x) {
      w2 = ((w2 << 1) | above2[x + 2]) & 0x1F;
      w1 = ((w1 << 1) | above1[x + 3]) & 0x7F;
      const std::uint32_t context = (w2 << 11) | (w1 << 4) | w0;
      const int bit = row[x];
      mq.encode(contexts[context], bit);
      w0 = ((w0 << 1) | static_cast<std::uint32_t>(bit)) & 0xF;
    }
    next_row();
  }
}

void encode_refinement(MqEncoder &mq, MqContexts &contexts, const BitmapView &image,
                       const BitmapView &reference, int dx, int dy) {
  const std::int64_t w = image.width, h = image.height;
  // Both bitmaps a byte a pixel, with the margins the contexts reach
  // (white outside either bitmap), so that the loop reads without checks:
  // the image from (-1, -1), the reference over the image's pixels moved
  // by (-dx, -dy), one more each way.
  const std::int64_t iw = w + 2;
  std::vector<std::uint8_t> im(static_cast<std::size_t>(iw * (h + 1)), 0);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      im[static_cast<std::size_t>((y + 1) * iw + x + 1)] =
          static_cast<std::uint8_t>(image.pixel(x, y));
  const std::int64_t rw = w + 2, rh = h + 2;
  std::vector<std::uint8_t> ref(static_cast<std::size_t>(rw * rh), 0);
  for (std::int64_t y = 0; y < rh; ++y)
    for (std::int64_t x = 0; x < rw; ++x)
      ref[static_cast<std::size_t>(y * rw + x)] =
          static_cast<std::uint8_t>(reference.pixel(x - 1 - dx, y - 1 - dy));
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t *up = im.data() + y * iw + 1;   // image row y - 1
    const std::uint8_t *at = up + iw;                  // image row y
    const std::uint8_t *r0 = ref.data() + y * rw + 1;  // reference row ry - 1
    const std::uint8_t *r1 = r0 + rw;
    const std::uint8_t *r2 = r1 + rw;
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint32_t c = 0;
      // The image: (-1,-1) nominal adaptive, (0,-1), (1,-1), (-1,0).
      c = (c << 1) | up[x - 1];
      c = (c << 1) | up[x];
      c = (c << 1) | up[x + 1];
      c = (c << 1) | at[x - 1];
      // The reference: (-1,-1) nominal adaptive, then its 3x3 less that corner.
      c = (c << 1) | r0[x - 1];
      c = (c << 1) | r0[x];
      c = (c << 1) | r0[x + 1];
      c = (c << 1) | r1[x - 1];
      c = (c << 1) | r1[x];
      c = (c << 1) | r1[x + 1];
      c = (c << 1) | r2[x - 1];
      c = (c << 1) | r2[x];
      c = (c << 1) | r2[x + 1];
      mq.encode(contexts[c], at[x]);
    }
  }
}

}  // namespace brellum::jbig2
