#include "page_probe.h"

#include <tiffio.h>

#include <memory>

namespace brellum {

namespace {
struct TiffCloser {
  void operator()(TIFF *tiff) const noexcept { TIFFClose(tiff); }
};
}  // namespace

PageProbe probe_page(const char *path) {
  PageProbe probe;
  // "m": plain reads; a mapped file that shrinks under us would fault.
  const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path, "rm"));
  if (!tiff) return probe;
  std::uint16_t bits = 0;
  std::uint16_t samples = 0;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &probe.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &probe.height);
  probe.bits_per_sample = bits;
  probe.samples_per_pixel = samples;
  probe.pages = TIFFNumberOfDirectories(tiff.get());
  probe.readable = true;
  return probe;
}

}  // namespace brellum
