/*
 * Writes test fixture TIFFs through libtiff and reads their first page back into the same Image
 * type. For each page, write sets tags with write_directory, writes rows with write_pixels and
 * ends the directory. On the first page, options can add a SubIFD thumbnail, an ICC profile or an
 * EXIF directory. read fills an Image and a ReadBack from the first directory's tags and scan
 * lines. move_last_strip_to_end edits raw bytes through TiffBytes instead of libtiff.
 */
#include "tiff_file.h"

#include <tiffio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "tiff_edit.h"

namespace fixture {

namespace {
// Lets unique_ptr call TIFFClose, so the file is closed on every path, including when a step
// throws.
struct Closer {
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, Closer>;

void write_directory(TIFF *tiff, const Image &image, const WriteOptions &options,
                     std::uint32_t subfile_type) {
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, subfile_type);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, image.bits_per_sample);
  // The tag is left out only when the option allows it and the image has one sample, so readers
  // must fall back on the default of 1.
  if (options.samples_per_pixel_tag || image.samples_per_pixel != 1)
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, image.samples_per_pixel);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, image.photometric);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, image.compression);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // A rows_per_strip of zero puts the whole image in one strip.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
               options.rows_per_strip != 0 ? options.rows_per_strip : image.height);
  if (image.extra_samples != 0) {
    // Every extra sample is declared as unassociated alpha.
    std::vector<std::uint16_t> kinds(image.extra_samples, EXTRASAMPLE_UNASSALPHA);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, image.extra_samples, kinds.data());
  }
  if (!image.colormap.empty()) {
    // The colormap holds three equal ramps back to back: 768 values give n = 256, and each ramp is
    // passed as its own pointer.
    const std::size_t n = image.colormap.size() / 3;
    TIFFSetField(tiff, TIFFTAG_COLORMAP, image.colormap.data(), image.colormap.data() + n,
                 image.colormap.data() + 2 * n);
  }
  // Only a positive x_resolution writes the tags; y_resolution and the unit are then written as
  // they stand.
  if (image.x_resolution > 0) {
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, image.x_resolution);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, image.y_resolution);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, image.resolution_unit);
  }
  if (image.orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, image.orientation);
}

void write_pixels(TIFF *tiff, const Image &image, const std::string &path) {
  std::vector<std::uint8_t> row(image.row_bytes());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Each row is copied into a scratch buffer because TIFFWriteScanline takes a non-const
    // pointer.
    std::copy_n(image.rows.begin() + y * image.row_bytes(), image.row_bytes(), row.begin());
    if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0)
      throw std::runtime_error("cannot write fixture " + path);
  }
}

Image reduced(const Image &image) {
  Image small = image;
  // Halving rounds down with a floor of 1, so a 5×1 page gives a 2×1 thumbnail.
  small.width = std::max<std::uint32_t>(1, image.width / 2);
  small.height = std::max<std::uint32_t>(1, image.height / 2);
  small.rows.assign(small.row_bytes() * small.height, 0);  // all zero: "text" everywhere
  return small;
}
}  // namespace

void write(const std::string &path, const std::vector<Image> &pages, const WriteOptions &options) {
  // options.mode goes straight to TIFFOpen and chooses the byte order or BigTIFF.
  Tiff tiff(TIFFOpen(path.c_str(), options.mode));
  if (!tiff) throw std::runtime_error("cannot create fixture " + path);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const Image &image = pages[p];
    // Pages are marked FILETYPE_PAGE only in multi-page files; a single page gets 0.
    write_directory(tiff.get(), image, options, pages.size() > 1 ? FILETYPE_PAGE : 0);
    if (options.thumbnail && p == 0) {
      std::uint64_t offset = 0;
      // Declaring one SubIFD makes libtiff write the next directory written as that SubIFD, not as
      // the next page; this is why the thumbnail is written right after this page.
      TIFFSetField(tiff.get(), TIFFTAG_SUBIFD, 1, &offset);
    }
    if (p == 0 && !options.icc_profile.empty())
      TIFFSetField(tiff.get(), TIFFTAG_ICCPROFILE,
                   static_cast<std::uint32_t>(options.icc_profile.size()),
                   options.icc_profile.data());
    // A zero offset reserves the EXIFIFD entry; the real offset is set once the EXIF directory
    // exists.
    if (p == 0 && options.exif) TIFFSetField(tiff.get(), TIFFTAG_EXIFIFD, std::uint64_t{0});
    if (pages.size() > 1)
      TIFFSetField(tiff.get(), TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(p),
                   static_cast<std::uint16_t>(pages.size()));
    write_pixels(tiff.get(), image, path);
    // TIFFWriteDirectory ends this page, and later TIFFSetField calls go to a fresh directory.
    if (!TIFFWriteDirectory(tiff.get())) throw std::runtime_error("cannot write " + path);
    if (options.exif && p == 0) {
      // The EXIF directory goes after the page; the page is then rewritten to point at it.
      std::uint64_t exif_at = 0;
      TIFFCreateEXIFDirectory(tiff.get());
      TIFFSetField(tiff.get(), EXIFTAG_EXPOSURETIME, 0.01);
      // TIFFSetDirectory(0) reloads the page, so that the next field changes the page and not the
      // EXIF directory.
      if (!TIFFWriteCustomDirectory(tiff.get(), &exif_at) || !TIFFSetDirectory(tiff.get(), 0))
        throw std::runtime_error("cannot write EXIF to " + path);
      TIFFSetField(tiff.get(), TIFFTAG_EXIFIFD, exif_at);
      if (!TIFFRewriteDirectory(tiff.get())) throw std::runtime_error("cannot rewrite " + path);
      // Checked only after the first page is written, so the file at path already holds that page
      // when this throws.
      if (pages.size() > 1) throw std::runtime_error("EXIF fixtures have one page");
    }
    if (options.thumbnail && p == 0) {
      const Image small = reduced(image);
      // Default options give the thumbnail one strip and a SamplesPerPixel tag, whatever the
      // caller chose.
      write_directory(tiff.get(), small, WriteOptions{}, FILETYPE_REDUCEDIMAGE);
      write_pixels(tiff.get(), small, path);
      if (!TIFFWriteDirectory(tiff.get())) throw std::runtime_error("cannot write " + path);
    }
  }
}

ReadBack read(const std::string &path) {
  Tiff tiff(TIFFOpen(path.c_str(), "r"));
  if (!tiff) throw std::runtime_error("libtiff cannot open " + path);
  ReadBack back;
  Image &image = back.image;
  TIFF *t = tiff.get();
  // Width, height and photometric are read without defaults, so a missing tag leaves the Image's
  // own default (0, 0, 1).
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &image.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &image.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &image.bits_per_sample);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &image.samples_per_pixel);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &image.photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &image.compression);
  std::uint16_t extra_count = 0;
  std::uint16_t *extra_kinds = nullptr;
  if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_kinds))
    image.extra_samples = extra_count;
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    back.has_colormap = true;
    // libtiff's ramps hold 2^bits entries each: 8 bits give 256 per ramp, stored red, green, blue
    // back to back, the layout write expects.
    const std::size_t n = std::size_t{1} << image.bits_per_sample;
    image.colormap.assign(red, red + n);
    image.colormap.insert(image.colormap.end(), green, green + n);
    image.colormap.insert(image.colormap.end(), blue, blue + n);
  }
  float xres = 0, yres = 0;
  // Both resolutions must be present; otherwise x_resolution stays 0, which write treats as no
  // resolution tags.
  if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres)) {
    image.x_resolution = xres;
    image.y_resolution = yres;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &image.resolution_unit);
  }
  std::uint32_t icc_size = 0;
  void *icc = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_size, &icc))
    back.icc_profile.assign(static_cast<std::uint8_t *>(icc),
                            static_cast<std::uint8_t *>(icc) + icc_size);
  std::uint16_t subifd_count = 0;
  std::uint64_t *subifd_offsets = nullptr;
  // Only the count is kept; the offsets array belongs to libtiff.
  if (TIFFGetField(t, TIFFTAG_SUBIFD, &subifd_count, &subifd_offsets)) back.subifds = subifd_count;

  const tmsize_t scanline = TIFFScanlineSize(t);
  // A mismatch would make each TIFFReadScanline fill more or less than one row of the buffer.
  if (static_cast<std::size_t>(scanline) != image.row_bytes())
    throw std::runtime_error("unexpected scan line size in " + path);
  image.rows.resize(image.row_bytes() * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    if (TIFFReadScanline(t, image.rows.data() + y * image.row_bytes(), y, 0) < 0)
      throw std::runtime_error("libtiff cannot read a row of " + path);
  // TIFFNumberOfDirectories follows the main chain only, so SubIFD and EXIF directories are not
  // counted.
  back.pages = TIFFNumberOfDirectories(t);
  return back;
}

std::uint8_t grey(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Uses Rec. 709 luma weights, rounded by adding 0.5 before truncation: pure green 255 gives
  // 182.376 + 0.5, which becomes 182.
  return static_cast<std::uint8_t>(0.2126f * r + 0.7152f * g + 0.0722f * b + 0.5f);
}

std::vector<std::uint8_t> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  // Reads the whole file as raw bytes; istreambuf_iterator keeps every byte, whitespace included.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void move_last_strip_to_end(const std::string &path, std::uint32_t keep) {
  TiffBytes tiff{file_bytes(path)};
  // Only little-endian classic files pass: the first byte must be 'I' and the version 42, so
  // BigTIFF (43) and 'M' files are refused.
  if (tiff.bytes.size() < 8 || tiff.bytes[0] != 'I' || tiff.u16(2) != 42)
    throw std::runtime_error("not classic LE TIFF");
  const std::size_t strips = tiff.values(TIFFTAG_STRIPOFFSETS).size();
  // For a 1000-byte file with keep 100, the last strip's offset becomes 900 while its byte count
  // stays the same, so whatever exceeds 100 bytes lies past the end.
  tiff.set_value(TIFFTAG_STRIPOFFSETS, strips - 1,
                 static_cast<std::uint32_t>(tiff.bytes.size()) - keep);
  // A temporary ofstream truncates the file, rewrites all of it and closes at the end of the
  // statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(tiff.bytes.data()),
             static_cast<std::streamsize>(tiff.bytes.size()));
}

}  // namespace fixture
