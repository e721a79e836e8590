#include "read/page_probe.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "read/page_source.h"
#include "read/tiff_directory.h"

namespace brellum {

namespace {

// libtiff reads the page through the one open descriptor, at offsets of its
// own, never by path.
struct Reader {
  const PageSource &page;
  std::uint64_t position = 0;
};

tmsize_t read_proc(thandle_t handle, void *buffer, tmsize_t size) {
  Reader &reader = *static_cast<Reader *>(handle);
  if (size <= 0) return 0;
  const std::size_t got =
      reader.page.read_at(reader.position, buffer, static_cast<std::size_t>(size));
  reader.position += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t write_proc(thandle_t, void *, tmsize_t) {
  return -1;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  Reader &reader = *static_cast<Reader *>(handle);
  // The offset is unsigned; moving back arrives as its two's complement.
  const std::uint64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? reader.position
                                                  : reader.page.size();
  reader.position = base + offset;
  return reader.position;
}

int close_proc(thandle_t) {
  return 0;  // the descriptor belongs to the PageSource
}

toff_t size_proc(thandle_t handle) {
  return static_cast<Reader *>(handle)->page.size();
}

int map_proc(thandle_t, void **, toff_t *) {
  return 0;  // plain reads only: a mapped file that shrinks under us would fault
}

void unmap_proc(thandle_t, void *, toff_t) {}

struct TiffCloser {
  void operator()(TIFF *tiff) const noexcept { TIFFClose(tiff); }
};

// Counts only what the file really holds, so that a header cannot claim
// data that is not there: strips that share bytes count them once, and
// nothing past the end of the file counts.
std::uint64_t stored_bytes(TIFF *tiff, std::uint64_t size) {
  const bool tiled = TIFFIsTiled(tiff) != 0;
  std::uint64_t *offsets = nullptr;
  std::uint64_t *counts = nullptr;
  if (TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) == 0 ||
      TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) == 0 ||
      offsets == nullptr || counts == nullptr)
    return 0;
  const std::uint32_t chunks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::vector<ByteRange> ranges;
  ranges.reserve(chunks);
  for (std::uint32_t i = 0; i < chunks; ++i)
    if (offsets[i] < size)
      ranges.push_back({offsets[i], offsets[i] + std::min(counts[i], size - offsets[i])});
  return covered_bytes(std::move(ranges));
}

// Only a unit of inches or centimetres makes a resolution; a positive,
// finite value in each direction.
void probe_resolution(TIFF *tiff, PageProbe &probe) {
  float x = 0, y = 0;
  std::uint16_t unit = RESUNIT_INCH;
  if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) == 0 ||
      TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) == 0)
    return;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  const double per_inch = unit == RESUNIT_INCH ? 1.0 : unit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
  if (!(x > 0 && y > 0 && std::isfinite(x) && std::isfinite(y)) || per_inch == 0) return;
  probe.x_resolution = x * per_inch;
  probe.y_resolution = y * per_inch;
}

}  // namespace

PageProbe probe_page(const PageSource &page, unsigned index) {
  PageProbe probe;
  Reader reader{page};
  // "m": plain reads (no mapping procedure is offered anyway).
  const std::unique_ptr<TIFF, TiffCloser> tiff(
      TIFFClientOpen(page.name().c_str(), "rm", &reader, read_proc, write_proc, seek_proc,
                     close_proc, size_proc, map_proc, unmap_proc));
  if (!tiff) return probe;
  probe.pages = TIFFNumberOfDirectories(tiff.get());
  if (index > 0 && (index >= probe.pages || TIFFSetDirectory(tiff.get(), index) == 0)) {
    probe.reason = "damaged: the page's directory cannot be read";
    return probe;
  }
  std::uint16_t bits = 0;
  std::uint16_t samples = 0;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &probe.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &probe.height);
  probe.bits_per_sample = bits;
  probe.samples_per_pixel = samples;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
  probe.compression = compression;
  std::uint16_t photometric = 0;
  if (TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 0)
    probe.photometric = photometric;
  probe.tiled = TIFFIsTiled(tiff.get()) != 0;
  if (probe.tiled) {
    TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &probe.chunk_width);
    TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &probe.chunk_rows);
  } else {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rows);
    probe.chunk_width = probe.width;
    probe.chunk_rows = std::min(rows, probe.height);
  }
  probe.stored_bytes = stored_bytes(tiff.get(), page.size());
  probe_resolution(tiff.get(), probe);
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  if (TIFFGetField(tiff.get(), TIFFTAG_ORIENTATION, &orientation) != 0)
    probe.orientation = orientation >= 1 && orientation <= 8 ? orientation : 0;
  // Arrays of strips shorter than the page are padded with zeros, and the
  // missing strips then read from the file's first bytes; uncompressed strips
  // shorter than their rows are read on into the next ones. Neither with an
  // error, and libtiff's view of the arrays is already mended.
  probe.reason = misread_chunks(page, index, &probe.extra_samples);
  probe.readable = probe.reason.empty();
  return probe;
}

bool decoder_has(unsigned compression) {
  return compression <= 0xffff && TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression));
}

}  // namespace brellum
