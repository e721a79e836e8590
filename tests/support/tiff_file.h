// Writing fixtures and reading results with libtiff alone, so that what the
// tests check does not depend on the library under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits_per_sample = 8;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t photometric = 1;        // min-is-black
  std::uint16_t compression = 1;        // none
  std::uint16_t extra_samples = 0;      // count of ExtraSamples values
  std::vector<std::uint16_t> colormap;  // red, then green, then blue ramps
  std::vector<std::uint8_t> rows;       // top row first, row_bytes() each
  float x_resolution = 0;               // 0: no resolution tags
  float y_resolution = 0;
  std::uint16_t resolution_unit = 2;  // inch
  std::uint16_t orientation = 0;      // the Orientation tag; 0: none

  std::size_t row_bytes() const {
    return (static_cast<std::size_t>(width) * bits_per_sample * samples_per_pixel + 7) / 8;
  }
  const std::uint8_t *pixel(std::uint32_t x, std::uint32_t y) const {
    return rows.data() + y * row_bytes() + x * samples_per_pixel * bits_per_sample / 8;
  }
  // For 1-bit images: the sample at (x, y), 0 or 1.
  int bit(std::uint32_t x, std::uint32_t y) const {
    return (rows[y * row_bytes() + x / 8] >> (7 - x % 8)) & 1;
  }
};

struct WriteOptions {
  bool samples_per_pixel_tag = true;      // several writers leave it out
  bool thumbnail = false;                 // a reduced copy in a SubIFD
  std::uint32_t rows_per_strip = 0;       // 0: one strip
  const char *mode = "w";                 // "wb": big-endian, "w8": BigTIFF
  std::vector<std::uint8_t> icc_profile;  // written to the first page when not empty
  bool exif = false;                      // an EXIF directory for the first page

  WriteOptions &no_samples_tag() {
    samples_per_pixel_tag = false;
    return *this;
  }
  WriteOptions &with_thumbnail() {
    thumbnail = true;
    return *this;
  }
  WriteOptions &strips(std::uint32_t rows) {
    rows_per_strip = rows;
    return *this;
  }
  WriteOptions &in_mode(const char *m) {
    mode = m;
    return *this;
  }
};

// Writes each image as one page (directory) of a TIFF file.
void write(const std::string &path, const std::vector<Image> &pages,
           const WriteOptions &options = {});
inline void write(const std::string &path, const Image &image, const WriteOptions &options = {}) {
  write(path, std::vector<Image>{image}, options);
}

struct ReadBack {
  Image image;
  int pages = 0;    // directories in the main chain
  int subifds = 0;  // entries of the SubIFD tag of the first page
  bool has_colormap = false;
  std::vector<std::uint8_t> icc_profile;
};

// Reads the first page; throws std::runtime_error when libtiff cannot.
ReadBack read(const std::string &path);

// Simple image makers. Pixels come from `value(x, y, sample)`.
template <typename F>
Image make(std::uint32_t width, std::uint32_t height, std::uint16_t samples, F value) {
  Image image;
  image.width = width;
  image.height = height;
  image.samples_per_pixel = samples;
  image.photometric = samples >= 3 ? 2 : 1;
  image.rows.resize(image.row_bytes() * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint16_t s = 0; s < samples; ++s)
        image.rows[y * image.row_bytes() + x * samples + s] = value(x, y, s);
  return image;
}

// A linear palette of 256 entries from a function of the index to RGB.
template <typename F>
std::vector<std::uint16_t> palette(F rgb) {
  std::vector<std::uint16_t> map(3 * 256);
  for (int i = 0; i < 256; ++i) {
    const auto c = rgb(i);
    map[i] = static_cast<std::uint16_t>(c[0] * 257);
    map[256 + i] = static_cast<std::uint16_t>(c[1] * 257);
    map[512 + i] = static_cast<std::uint16_t>(c[2] * 257);
  }
  return map;
}

// FreeImage's grey level of a colour, as its threshold computes it.
std::uint8_t grey(std::uint8_t r, std::uint8_t g, std::uint8_t b);

std::vector<std::uint8_t> file_bytes(const std::string &path);

// Points the last strip of the first page of a little-endian classic TIFF at
// the file's last `keep` bytes, so that the rest of it lies past the end: what
// a file cut short in transfer looks like to a reader.
void move_last_strip_to_end(const std::string &path, std::uint32_t keep);

}  // namespace fixture
