// A stand-in FreeImage.dll for running the Windows build under wine: only the
// functions the core calls. Every load hands out the same tiny 8-bit bitmap,
// and every save writes a short description of the bitmap it was given.
// Each load and save appends a line to freeimage.log in the current folder,
// so that tests see what reached the library, in which order.
// With BRELLUM_TEST_THROW_IN_SAVE set, a save to a handle throws once it has
// written, as FreeImage's own code may when memory runs out.
#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

struct Image {
  unsigned width = 0, height = 0, bpp = 0;
  bool transparent = false;
  std::vector<BYTE> bits;  // bottom row first, rows padded to 4 bytes
  std::vector<RGBQUAD> palette;
  unsigned pitch() const { return (width * bpp + 31) / 32 * 4; }
};

Image *image(FIBITMAP *dib) {
  return dib == nullptr ? nullptr : static_cast<Image *>(dib->data);
}

FIBITMAP *wrap(Image *img) {
  FIBITMAP *dib = new FIBITMAP;
  dib->data = img;
  return dib;
}

void log_line(const std::string &line) {
  if (std::FILE *log = std::fopen("freeimage.log", "ab")) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
}

// A linear grey palette, as FreeImage gives 8-bit grey pages and new bitmaps.
Image *with_grey_palette(Image *img) {
  if (img->bpp <= 8) {
    const unsigned entries = 1u << img->bpp;
    img->palette.resize(entries);
    for (unsigned i = 0; i < entries; ++i) {
      const BYTE level = static_cast<BYTE>(i * 255 / (entries - 1));
      img->palette[i] = RGBQUAD{level, level, level, 0};
    }
  }
  return img;
}

// 4 x 2, grey levels: a zero in each row, the rest light or mid grey.
constexpr BYTE page_pixels[2][4] = {{0, 200, 90, 255}, {130, 0, 0, 40}};

std::string describe(const Image &img, int flags) {
  std::string text = "bpp " + std::to_string(img.bpp) + " size " + std::to_string(img.width) + "x" +
                     std::to_string(img.height) + " flags " + std::to_string(flags) + "\n";
  char hex[4];
  for (unsigned y = 0; y < img.height; ++y) {
    for (unsigned i = 0; i < img.pitch(); ++i) {
      std::snprintf(hex, sizeof hex, "%02x", img.bits[y * img.pitch() + i]);
      text += hex;
    }
    text += "\n";
  }
  return text;
}

}  // namespace

extern "C" {

// Pages arrive through a handle, never by path. The log says how many bytes
// the handle gave from the start to the end, for the tests to compare with
// the page's size.
FIBITMAP *DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT fif, FreeImageIO *io,
                                                fi_handle handle, int) {
  std::vector<char> bytes;
  if (fif == FIF_TIFF && io != nullptr && io->seek_proc(handle, 0, SEEK_SET) == 0) {
    char buffer[4096];
    for (unsigned n; (n = io->read_proc(buffer, 1, sizeof buffer, handle)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + n);
  }
  const bool tiff = bytes.size() >= 2 && (bytes[0] == 'I' || bytes[0] == 'M');
  log_line(tiff ? "load-from-handle " + std::to_string(bytes.size()) + " bytes"
                : "load-from-handle-failed");
  if (!tiff) return nullptr;
  Image *img = new Image{4, 2, 8, false, {}, {}};
  img->bits.resize(img->pitch() * img->height);
  for (unsigned y = 0; y < 2; ++y) std::memcpy(&img->bits[y * img->pitch()], page_pixels[1 - y], 4);
  return wrap(with_grey_palette(img));
}

BOOL DLL_CALLCONV FreeImage_Save(FREE_IMAGE_FORMAT, FIBITMAP *dib, const char *filename,
                                 int flags) {
  log_line(std::string("save ") + filename);
  std::FILE *file = std::fopen(filename, "wb");
  if (file == nullptr || image(dib) == nullptr) {
    if (file != nullptr) std::fclose(file);
    return FALSE;
  }
  const std::string text = describe(*image(dib), flags);
  std::fwrite(text.data(), 1, text.size(), file);
  return std::fclose(file) == 0 ? TRUE : FALSE;
}

BOOL DLL_CALLCONV FreeImage_SaveToHandle(FREE_IMAGE_FORMAT, FIBITMAP *dib, FreeImageIO *io,
                                         fi_handle handle, int flags) {
  log_line("save-to-handle");
  if (image(dib) == nullptr || io == nullptr) return FALSE;
  std::string text = describe(*image(dib), flags);
  const bool written =
      io->write_proc(&text[0], 1, static_cast<unsigned>(text.size()), handle) == text.size();
  if (std::getenv("BRELLUM_TEST_THROW_IN_SAVE") != nullptr) throw std::bad_alloc();
  return written ? TRUE : FALSE;
}

void DLL_CALLCONV FreeImage_Unload(FIBITMAP *dib) {
  if (dib == nullptr) return;
  delete image(dib);
  delete dib;
}

FIBITMAP *DLL_CALLCONV FreeImage_Clone(FIBITMAP *dib) {
  return image(dib) == nullptr ? nullptr : wrap(new Image(*image(dib)));
}

FIBITMAP *DLL_CALLCONV FreeImage_Allocate(int width, int height, int bpp, unsigned, unsigned,
                                          unsigned) {
  if (width <= 0 || height <= 0) return nullptr;
  Image *img = new Image{static_cast<unsigned>(width),
                         static_cast<unsigned>(height),
                         static_cast<unsigned>(bpp),
                         false,
                         {},
                         {}};
  img->bits.assign(img->pitch() * img->height, 0);
  return wrap(with_grey_palette(img));
}

RGBQUAD *DLL_CALLCONV FreeImage_GetPalette(FIBITMAP *dib) {
  Image *img = image(dib);
  return img == nullptr || img->palette.empty() ? nullptr : img->palette.data();
}

FREE_IMAGE_COLOR_TYPE DLL_CALLCONV FreeImage_GetColorType(FIBITMAP *dib) {
  const Image *img = image(dib);
  if (img == nullptr || img->palette.empty()) return FIC_RGB;
  const unsigned entries = static_cast<unsigned>(img->palette.size());
  for (unsigned i = 0; i < entries; ++i) {
    const RGBQUAD &c = img->palette[i];
    const BYTE level = static_cast<BYTE>(i * 255 / (entries - 1));
    if (c.rgbRed != level || c.rgbGreen != level || c.rgbBlue != level) return FIC_PALETTE;
  }
  return FIC_MINISBLACK;
}

BOOL DLL_CALLCONV FreeImage_CloneMetadata(FIBITMAP *dst, FIBITMAP *src) {
  return image(dst) != nullptr && image(src) != nullptr ? TRUE : FALSE;
}

unsigned DLL_CALLCONV FreeImage_GetBPP(FIBITMAP *dib) {
  return image(dib) == nullptr ? 0 : image(dib)->bpp;
}
unsigned DLL_CALLCONV FreeImage_GetWidth(FIBITMAP *dib) {
  return image(dib) == nullptr ? 0 : image(dib)->width;
}
unsigned DLL_CALLCONV FreeImage_GetHeight(FIBITMAP *dib) {
  return image(dib) == nullptr ? 0 : image(dib)->height;
}

BYTE *DLL_CALLCONV FreeImage_GetScanLine(FIBITMAP *dib, int scanline) {
  Image *img = image(dib);
  if (img == nullptr || scanline < 0 || static_cast<unsigned>(scanline) >= img->height)
    return nullptr;
  return &img->bits[static_cast<unsigned>(scanline) * img->pitch()];
}

void DLL_CALLCONV FreeImage_SetTransparent(FIBITMAP *dib, BOOL enabled) {
  if (image(dib) != nullptr) image(dib)->transparent = enabled != FALSE;
}

BOOL DLL_CALLCONV FreeImage_SetThumbnail(FIBITMAP *dib, FIBITMAP *) {
  return image(dib) != nullptr ? TRUE : FALSE;
}

// Black (0) below T, white (1) otherwise; 8-bit grey only.
FIBITMAP *DLL_CALLCONV FreeImage_Threshold(FIBITMAP *dib, BYTE T) {
  const Image *src = image(dib);
  if (src == nullptr || src->bpp != 8) return nullptr;
  Image *out = new Image{src->width, src->height, 1, false, {}, {}};
  out->bits.assign(out->pitch() * out->height, 0);
  for (unsigned y = 0; y < src->height; ++y)
    for (unsigned x = 0; x < src->width; ++x)
      if (src->bits[y * src->pitch() + x] >= T)
        out->bits[y * out->pitch() + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
  return wrap(out);
}

}  // extern "C"
