// The floor of the benchmark: the FreeImage calls a split makes, and nothing
// else (no pixel pass, no checks, no message handling).
//
//   bench_floor PAGE TEXT PICTURE
#include <FreeImage.h>

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  FIBITMAP *page = FreeImage_Load(FIF_TIFF, argv[1], TIFF_DEFAULT);
  FIBITMAP *copy = FreeImage_Clone(page);
  FIBITMAP *text = FreeImage_Threshold(copy, 128);
  FreeImage_Save(FIF_TIFF, text, argv[2], TIFF_CCITTFAX4);
  FreeImage_Save(FIF_TIFF, page, argv[3], TIFF_DEFAULT);
  FreeImage_Unload(text);
  FreeImage_Unload(copy);
  FreeImage_Unload(page);
  return page != nullptr ? 0 : 1;
}
