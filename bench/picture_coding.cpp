// The picture layer of a page coded both ways the PDF writer can: baseline
// JPEG at a quality, and JPEG 2000 at the PSNR that JPEG reached, as the
// writer codes it. Decoded by FreeImage.
//
//   bench_picture_coding PAGE [QUALITY [OUT_FOLDER]]
// prints one line per coding: "NAME BYTES PSNR CPU_SECONDS"; with
// OUT_FOLDER, writes the picture there as picture.pnm.
#include <FreeImage.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "jpeg.h"
#include "jpx.h"
#include "page_encoder.h"
#include "read/page_source.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The decoded file's PSNR against the pixels, or -1 when it does not decode.
double psnr(const std::string &file, FREE_IMAGE_FORMAT format,
            const std::vector<std::uint8_t> &pixels, std::uint32_t width, std::uint32_t height,
            unsigned channels) {
  FIMEMORY *memory = FreeImage_OpenMemory(reinterpret_cast<BYTE *>(const_cast<char *>(file.data())),
                                          static_cast<DWORD>(file.size()));
  FIBITMAP *raw = FreeImage_LoadFromMemory(format, memory, 0);
  FreeImage_CloseMemory(memory);
  if (raw == nullptr) return -1;
  FIBITMAP *bitmap = FreeImage_ConvertTo24Bits(raw);
  FreeImage_Unload(raw);
  if (bitmap == nullptr || FreeImage_GetWidth(bitmap) != width ||
      FreeImage_GetHeight(bitmap) != height)
    return -1;
  double sum = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const BYTE *line = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - y));
    const std::uint8_t *from = pixels.data() + std::size_t{y} * width * channels;
    for (std::uint32_t x = 0; x < width; ++x, line += 3, from += channels) {
      const int got[3] = {line[FI_RGBA_RED], line[FI_RGBA_GREEN], line[FI_RGBA_BLUE]};
      for (unsigned c = 0; c < channels; ++c) {
        const double d = got[c] - from[c];
        sum += d * d;
      }
    }
  }
  FreeImage_Unload(bitmap);
  const double mse = sum / (static_cast<double>(width) * height * channels);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const int quality = argc > 2 ? std::atoi(argv[2]) : 50;
  const brellum::PageSource source(argv[1]);
  brellum::pdf::PageOptions options;
  brellum::pdf::PagePixels page = brellum::pdf::page_pixels(source, 0, options);
  if (page.picture.empty()) {
    std::printf("no-picture\n");
    return 0;
  }
  const std::uint32_t w = page.picture_width, h = page.picture_height;
  const unsigned ch = page.channels;
  if (argc > 3) {
    const std::string path = std::string(argv[3]) + "/picture.pnm";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fprintf(f, "P%c\n%u %u\n255\n", ch == 1 ? '5' : '6', w, h);
    std::fwrite(page.picture.data(), 1, page.picture.size(), f);
    std::fclose(f);
  }
  std::string error;
  double t = cpu_seconds();
  const std::string jpeg = brellum::pdf::encode_jpeg(page.picture, w, h, ch, quality, error);
  const double jpeg_cpu = cpu_seconds() - t;
  const double jpeg_psnr = psnr(jpeg, FIF_JPEG, page.picture, w, h, ch);
  std::printf("size %u %u %u\n", w, h, ch);
  std::printf("jpeg %zu %.2f %.3f\n", jpeg.size(), jpeg_psnr, jpeg_cpu);
  const double targets[1] = {jpeg_psnr};
  const char *names[1] = {"jpx-equal"};
  for (int i = 0; i < 1; ++i) {
    t = cpu_seconds();
    const std::string jpx = brellum::pdf::encode_jpx(page.picture, w, h, ch, targets[i], error);
    const double cpu = cpu_seconds() - t;
    std::printf("%s %zu %.2f %.3f target %.2f\n", names[i], jpx.size(),
                psnr(jpx, FIF_JP2, page.picture, w, h, ch), cpu, targets[i]);
  }
  return 0;
}
