// The ink's finding on pages: its CPU time per page, and what a reader would
// see of the page made of its layers (the picture at a third of the
// resolution, the mask painted in the ink's colour), against the page.
//
//   bench_ink [--repeat N] [--out FOLDER] [--djvu WORK_FOLDER] [PAGE.tif ...]
// Without pages, a 300 dpi RGB letter page of text, a photograph and a dark
// edge is made in memory. Prints per page: pixels, CPU milliseconds (the
// fastest of N), the share of pixels in the mask, of the page's ink (the
// dark class of its global Otsu threshold) drawn darker than the middle
// between ink and paper, of its paper drawn that dark, and the PSNR of the
// drawn page. --out writes NAME.mask.pbm and NAME.drawn.pnm; --djvu makes
// the page as a three-layer DjVu file with an Otsu mask (cjb2, djvumake) in
// WORK_FOLDER and prints its PSNR and bytes.
#include <FreeImage.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "find_ink.h"
#include "read/decoder_messages.h"
#include "read/page_source.h"
#include "read/read_page.h"

namespace {

using namespace brellum::ink;

// Process CPU time in milliseconds, covering every thread of the process rather than wall time, so
// the difference of two calls is the CPU a stretch of work cost; for example 2 s and 500000000 ns
// give 2500 ms.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The view points into `owned` for the synthetic page or into `bitmap` for a loaded one, so
// whichever holds the pixels must stay alive as long as the view is used.
struct Page {
  std::string name;
  std::vector<std::uint8_t> owned;
  brellum::Bitmap bitmap;
  PageView view;
  // Used when the file gives no resolution; it feeds both the ink's options and the DjVu peer's
  // -dpi.
  double dpi = 300;
};

// Letters of strokes on warm paper whose light falls off to one side, a
// photograph of noise and gradients, and a dark strip at the edge.
Page synthetic_page() {
  Page page;
  page.name = "synthetic-300dpi-rgb";
  // 2550 by 3300 pixels is 8.5 by 11 inches at 300 dpi.
  const std::uint32_t w = 2550, h = 3300;
  page.owned.resize(std::size_t{w} * h * 3);
  std::uint32_t seed = 12345;
  // Linear congruential step; the shifted value modulo 13, minus 6, gives noise from -6 to 6.
  const auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % 13) - 6;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t *p = page.owned.data() + (std::size_t{y} * w + x) * 3;
      // The light falls from 235 at the left to 196 at the right edge (x = 2549 gives 40 * 2549 /
      // 2550 = 39); green 8 lower and blue 25 lower make the paper warm.
      const int light = 235 - static_cast<int>(40 * x / w);
      int r = light + noise(), g = light - 8 + noise(), b = light - 25 + noise();
      // Text bands are rows 10 to 34 of each 50-row period, inside x 201..2299 and y 301..2999.
      const bool line =
          (y % 50) >= 10 && (y % 50) < 35 && x > 200 && x < 2300 && y > 300 && y < 3000;
      // Strokes are 3-pixel bars every 17 columns plus a 2-row rule at the top of the band; every
      // sixth 90-pixel block is left blank as a word gap.
      const bool stroke =
          line && ((x % 17) < 3 || (y % 50) == 10 || (y % 50) == 11) && (x / 90) % 6 != 5;
      if (stroke) r = 30 + noise(), g = 25 + noise(), b = 20 + noise();
      // The photograph overrides the text in its rectangle, with noise four times stronger (up to
      // ±24).
      if (x > 1300 && x < 2200 && y > 1200 && y < 2000) {
        r = static_cast<int>(128 + 100 * std::sin(x / 40.0)) + 4 * noise();
        g = static_cast<int>(100 + 80 * std::cos(y / 55.0)) + 4 * noise();
        b = 90 + 4 * noise();
      }
      // The dark strip of the first 60 columns is applied last, so it overrides text and paper.
      if (x < 60) r = g = b = 20 + noise();
      // Noise can push values past 0 or 255, hence the clamp.
      p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    }
  // Three bytes per pixel with a stride of exactly one row's bytes, since the buffer has no
  // padding.
  page.view = view_of(page.owned.data(), w, h, std::size_t{w} * 3, 3);
  return page;
}

// Reads the file's first page; on failure it prints the reason and returns false, and main then
// skips the file.
bool load(const char *path, Page &page) {
  const brellum::PageSource source(path);
  brellum::DecoderMessages messages;
  brellum::LoadedPage loaded = brellum::read_page(source, 0, messages);
  if (!loaded.page) {
    std::fprintf(stderr, "%s: not read: %s\n", path, loaded.report.reason.c_str());
    return false;
  }
  page.name = path;
  // Only the base name is kept, so that it can serve as a file name under --out.
  const std::size_t slash = page.name.rfind('/');
  if (slash != std::string::npos) page.name.erase(0, slash + 1);
  page.bitmap = std::move(loaded.page);
  page.view = view_of(page.bitmap.get());
  // A resolution that is not positive falls back to 300.
  page.dpi = loaded.x_resolution > 0 ? loaded.x_resolution : 300;
  return true;
}

// The page as a reader draws it: the picture, smoothed up to the page, under
// the mask painted in the ink's colour.
std::vector<std::uint8_t> drawn(const PageView &page, const InkMask &mask, const InkColour &colour,
                                const Reduced &picture) {
  // Each output pixel is either ink (masked) or picture (unmasked), both read from reduced images
  // by bilinear sampling.
  const std::uint32_t w = page.width, h = page.height;
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3);
  // Coordinates come in reduced-pixel units with pixel centres at +0.5; subtracting 0.5 and
  // clamping to the edges keeps the four neighbours inside the image; a one-channel image returns
  // the same value for every c.
  const auto sample = [](const Reduced &r, float fx, float fy, unsigned c) {
    fx = std::clamp(fx - 0.5f, 0.0f, static_cast<float>(r.width - 1));
    fy = std::clamp(fy - 0.5f, 0.0f, static_cast<float>(r.height - 1));
    const auto x0 = static_cast<std::uint32_t>(fx), y0 = static_cast<std::uint32_t>(fy);
    const std::uint32_t x1 = std::min(r.width - 1, x0 + 1), y1 = std::min(r.height - 1, y0 + 1);
    const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
      return static_cast<float>(
          r.pixels[(std::size_t{y} * r.width + x) * r.channels + (r.channels == 1 ? 0 : c)]);
    };
    const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * tx;
    const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * tx;
    return static_cast<std::uint8_t>(std::lround(top + (bottom - top) * ty));
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t *o = out.data() + (std::size_t{y} * w + x) * 3;
      // A masked pixel is black when black_at says so, else the ink's colour interpolated from its
      // grid of block-sized cells; for example with block 8, x = 12 gives fx = 1.5625, that is
      // 1.0625 between cells 1 and 2.
      if (mask.at(x, y)) {
        const bool black = colour.black_at(x, y);
        const float fx = (static_cast<float>(x) + 0.5f) / static_cast<float>(colour.block);
        const float fy = (static_cast<float>(y) + 0.5f) / static_cast<float>(colour.block);
        for (unsigned c = 0; c < 3; ++c) o[c] = black ? 0 : sample(colour.colour, fx, fy, c);
      } else {
        // The picture is stretched to the page: with w = 2550 and a picture 850 wide, x = 4 gives
        // 1.5, which lands exactly on picture pixel 1.
        const float fx = (static_cast<float>(x) + 0.5f) * static_cast<float>(picture.width) /
                         static_cast<float>(w);
        const float fy = (static_cast<float>(y) + 0.5f) * static_cast<float>(picture.height) /
                         static_cast<float>(h);
        for (unsigned c = 0; c < 3; ++c) o[c] = sample(picture, fx, fy, c);
      }
    }
  return out;
}

// Files that cannot be opened are skipped without a message.
void write_outputs(const std::string &folder, const Page &page, const InkMask &mask,
                   const std::vector<std::uint8_t> &image) {
  const std::string base = folder + "/" + page.name;
  if (std::FILE *f = std::fopen((base + ".mask.pbm").c_str(), "wb")) {
    std::fprintf(f, "P4\n%u %u\n", mask.width, mask.height);
    std::fwrite(mask.bits.data(), 1, mask.bits.size(), f);
    std::fclose(f);
  }
  if (std::FILE *f = std::fopen((base + ".drawn.pnm").c_str(), "wb")) {
    std::fprintf(f, "P6\n%u %u\n255\n", page.view.width, page.view.height);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
  }
}

// The page as a three-layer DjVu file makes it: its global Otsu mask (cjb2),
// the ink's colour and the picture derived by djvumake from the page itself.
// The file's bytes and its PSNR, or 0 bytes when the tools are missing.
struct Peer {
  // 0 bytes means a tool was missing or a step failed; a PSNR of 0 means the decoded page could
  // not be read back or had other dimensions.
  long bytes = 0;
  double psnr = 0;
};

// Three-byte pixels are taken through the view's channel offsets; a one-byte pixel indexes the
// view's colour table.
std::vector<std::uint8_t> rgb_of(const PageView &v) {
  std::vector<std::uint8_t> rgb(std::size_t{v.width} * v.height * 3);
  for (std::uint32_t y = 0; y < v.height; ++y)
    for (std::uint32_t x = 0; x < v.width; ++x) {
      const std::uint8_t *p = v.row(y) + std::size_t{x} * v.bytes_per_pixel;
      std::uint8_t *o = rgb.data() + (std::size_t{y} * v.width + x) * 3;
      if (v.bytes_per_pixel == 3) {
        o[0] = p[v.red], o[1] = p[v.green], o[2] = p[v.blue];
      } else {
        std::memcpy(o, v.colours[*p].data(), 3);
      }
    }
  return rgb;
}

// PSNR over all bytes; for example an MSE of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB, and
// identical images give 99 instead of infinity.
double psnr_of(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
  double squared = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    squared += (a[i] - b[i]) * double(a[i] - b[i]);
  const double mse = squared / static_cast<double>(a.size());
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

// The mask written here is the page's own global threshold (bit set when grey is below it, 1 being
// black in P4), so the peer and the ink share the same dark class.
Peer djvu_peer(const PageView &v, std::uint8_t threshold, double dpi, const std::string &work) {
  Peer peer;
  if (std::system("command -v cjb2 >/dev/null && command -v djvumake >/dev/null && "
                  "command -v ddjvu >/dev/null") != 0)
    return peer;
  const std::vector<std::uint8_t> rgb = rgb_of(v);
  const std::string ppm = work + "/peer.ppm", pbm = work + "/peer.pbm";
  if (std::FILE *f = std::fopen(ppm.c_str(), "wb")) {
    std::fprintf(f, "P6\n%u %u\n255\n", v.width, v.height);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
  }
  if (std::FILE *f = std::fopen(pbm.c_str(), "wb")) {
    std::fprintf(f, "P4\n%u %u\n", v.width, v.height);
    std::vector<std::uint8_t> row((v.width + 7) / 8);
    for (std::uint32_t y = 0; y < v.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (std::uint32_t x = 0; x < v.width; ++x) {
        const std::uint8_t *p = rgb.data() + (std::size_t{y} * v.width + x) * 3;
        if (grey_of(p[0], p[1], p[2]) < threshold)
          row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
  }
  // The resolution is truncated to a whole number for the tools' arguments.
  const std::string d = std::to_string(static_cast<int>(dpi));
  const std::string command = "cd '" + work + "' && cjb2 -dpi " + d + " peer.pbm peer.jb2 && " +
                              "djvumake peer.djvu INFO=" + std::to_string(v.width) + "," +
                              std::to_string(v.height) + "," + d +
                              " Sjbz=peer.jb2 PPM=peer.ppm && ddjvu -format=ppm peer.djvu "
                              "peer.out.ppm";
  // The three tools run in one shell line joined by &&, so any failure stops the chain and leaves
  // the peer empty.
  if (std::system(command.c_str()) != 0) return peer;
  std::FILE *f = std::fopen((work + "/peer.djvu").c_str(), "rb");
  if (f == nullptr) return peer;
  // The DjVu file's size is found by seeking to its end.
  std::fseek(f, 0, SEEK_END);
  peer.bytes = std::ftell(f);
  std::fclose(f);
  f = std::fopen((work + "/peer.out.ppm").c_str(), "rb");
  if (f == nullptr) return peer;
  unsigned w = 0, h = 0, most = 0;
  std::vector<std::uint8_t> back(rgb.size());
  // Whitespace in the format matches any whitespace; the fgetc then consumes the single byte after
  // the maximum value, before the binary pixels start.
  if (std::fscanf(f, "P6 %u %u %u", &w, &h, &most) == 3 && w == v.width && h == v.height) {
    std::fgetc(f);
    if (std::fread(back.data(), 1, back.size(), f) == back.size()) peer.psnr = psnr_of(rgb, back);
  }
  std::fclose(f);
  return peer;
}

}  // namespace

// Options may appear anywhere; anything else is taken as a page, and --repeat is kept at 1 or
// more.
int main(int argc, char **argv) {
  int repeat = 3;
  std::string out, djvu;
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--djvu") == 0 && i + 1 < argc) {
      djvu = argv[++i];
    } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else {
      files.push_back(argv[i]);
    }
  }
  FreeImage_Initialise();
  std::vector<Page> pages;
  // The synthetic page is used only when no files are named; files that fail to load are skipped,
  // so only the header may print.
  if (files.empty()) pages.push_back(synthetic_page());
  for (const char *file : files) {
    Page page;
    if (load(file, page)) pages.push_back(std::move(page));
  }
  std::printf("%-26s %9s %8s %7s %8s %8s %7s\n", "page", "pixels", "cpu_ms", "mask%", "ink_ok%",
              "paper!%", "psnr");
  if (!djvu.empty())
    std::printf("%-26s %9s %8s %7s %8s %8s %7s %9s\n", "", "", "", "", "", "", "",
                "djvu:psnr bytes");
  for (Page &page : pages) {
    const PageView &v = page.view;
    InkOptions options;
    options.resolution = page.dpi;
    double best = 1e30;
    InkMask mask;
    InkColour colour;
    Reduced picture;
    // Each run repeats all three steps; the fastest time is reported, and the results of the last
    // run are what gets measured below.
    for (int r = 0; r < repeat; ++r) {
      const double start = cpu_ms();
      mask = find_ink(v, options);
      colour = ink_colour(v, mask);
      // The picture is a third of each side, rounded up: 2550 gives 850, 2551 gives 851.
      picture = picture_without_ink(v, mask, (v.width + 2) / 3, (v.height + 2) / 3);
      best = std::min(best, cpu_ms() - start);
    }
    const std::vector<std::uint8_t> image = drawn(v, mask, colour, picture);
    // The page's own classes, as the targets define them.
    double sum_dark = 0, sum_light = 0, n_dark = 0, n_light = 0;
    for (std::uint32_t y = 0; y < v.height; ++y)
      for (std::uint32_t x = 0; x < v.width; ++x) {
        const std::uint8_t *p = v.row(y) + std::size_t{x} * v.bytes_per_pixel;
        const std::uint8_t g = v.bytes_per_pixel == 3
                                   ? grey_of(p[v.red], p[v.green], p[v.blue])
                                   : grey_of(v.colours[*p][0], v.colours[*p][1], v.colours[*p][2]);
        (g < mask.threshold ? sum_dark : sum_light) += g;
        (g < mask.threshold ? n_dark : n_light) += 1;
      }
    const double middle =
        (sum_dark / std::max(1.0, n_dark) + sum_light / std::max(1.0, n_light)) / 2;
    // Counts dark pixels drawn darker than the middle, light pixels drawn that dark, and the
    // squared error of all channels for the PSNR.
    double ink_ok = 0, paper_dark = 0, squared = 0;
    for (std::uint32_t y = 0; y < v.height; ++y)
      for (std::uint32_t x = 0; x < v.width; ++x) {
        const std::uint8_t *p = v.row(y) + std::size_t{x} * v.bytes_per_pixel;
        std::uint8_t rgb[3];
        if (v.bytes_per_pixel == 3) {
          rgb[0] = p[v.red], rgb[1] = p[v.green], rgb[2] = p[v.blue];
        } else {
          std::memcpy(rgb, v.colours[*p].data(), 3);
        }
        const std::uint8_t *d = image.data() + (std::size_t{y} * v.width + x) * 3;
        const std::uint8_t g = grey_of(rgb[0], rgb[1], rgb[2]);
        const bool dark = grey_of(d[0], d[1], d[2]) < middle;
        if (g < mask.threshold)
          ink_ok += dark ? 1 : 0;
        else
          paper_dark += dark ? 1 : 0;
        for (unsigned c = 0; c < 3; ++c) squared += (rgb[c] - d[c]) * double(rgb[c] - d[c]);
      }
    // The mean is taken over three samples per pixel.
    const double mse = squared / (3.0 * v.width * v.height);
    // Denominators of at least 1 keep a page with no dark or no light pixels from dividing by
    // zero.
    std::printf("%-26s %9zu %8.1f %7.2f %8.2f %8.2f %7.2f\n", page.name.c_str(),
                std::size_t{v.width} * v.height, best,
                100.0 * static_cast<double>(mask.ink_pixels) / (double(v.width) * v.height),
                100.0 * ink_ok / std::max(1.0, n_dark), 100.0 * paper_dark / std::max(1.0, n_light),
                mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0);
    if (!djvu.empty()) {
      const Peer peer = djvu_peer(v, mask.threshold, page.dpi, djvu);
      std::printf("%-26s %47s %7.2f %9ld\n", "", "DjVu, Otsu mask:", peer.psnr, peer.bytes);
    }
    if (!out.empty()) write_outputs(out, page, mask, image);
  }
  FreeImage_DeInitialise();
  return 0;
}
