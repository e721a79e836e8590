/*
 * Opens a TIFF file with libtiff, reads the first directory's size and sample layout, and counts
 * how many bytes of its strip or tile data really lie inside the file. probe_page holds the handle
 * in a unique_ptr with TiffCloser, so it is closed on every return, and stored_bytes reads the
 * same open handle before that. When the open fails, the probe comes back with readable still
 * false; otherwise readable is set only after every field is filled.
 */
#include "page_probe.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <memory>

namespace brellum {

namespace {
struct TiffCloser {
  void operator()(TIFF *tiff) const noexcept { TIFFClose(tiff); }
};
// Counts only what the file really holds, so that a header cannot claim
// data that is not there.
std::uint64_t stored_bytes(TIFF *tiff) {
  // Tiled and stripped pages keep their offsets and counts under different tags, so one flag picks
  // both tags and the chunk count alike.
  const bool tiled = TIFFIsTiled(tiff) != 0;
  std::uint64_t *offsets = nullptr;
  std::uint64_t *counts = nullptr;
  if (TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) == 0 ||
      TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) == 0 ||
      offsets == nullptr || counts == nullptr)
    return 0;
  struct stat st {};
  // The file size comes from the open descriptor; if it cannot be had, no data is counted at all.
  if (fstat(TIFFFileno(tiff), &st) != 0 || st.st_size < 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint32_t chunks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t total = 0;
  // A chunk that starts past the end counts nothing, and one that runs past it counts only up to
  // the end: size 1000, offset 900, count 300 adds 100.
  for (std::uint32_t i = 0; i < chunks; ++i)
    if (offsets[i] < size) total += std::min(counts[i], size - offsets[i]);
  return total;
}

}  // namespace

PageProbe probe_page(const char *path) {
  PageProbe probe;
  // "m": plain reads; a mapped file that shrinks under us would fault.
  const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path, "rm"));
  if (!tiff) return probe;
  std::uint16_t bits = 0;
  std::uint16_t samples = 0;
  // The defaulted reads fill bits and samples with libtiff's defaults when the tags are absent,
  // while width and height below stay 0 when missing.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &probe.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &probe.height);
  probe.bits_per_sample = bits;
  probe.samples_per_pixel = samples;
  probe.stored_bytes = stored_bytes(tiff.get());
  probe.pages = TIFFNumberOfDirectories(tiff.get());
  probe.readable = true;
  return probe;
}

}  // namespace brellum
