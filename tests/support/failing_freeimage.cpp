// Stands in front of FreeImage in a test build of the program: with
// BRELLUM_TEST_FAIL=text-layer the allocation of a 1-bit bitmap (the text
// layer) fails as it does when memory runs out; otherwise the real function
// runs. =clone and =threshold do the same for the calls of the former split.
#include <FreeImage.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {
bool failing(const char *what) {
  const char *setting = std::getenv("BRELLUM_TEST_FAIL");
  return setting != nullptr && std::strcmp(setting, what) == 0;
}
template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
FIBITMAP *DLL_CALLCONV FreeImage_Allocate(int width, int height, int bpp, unsigned red_mask,
                                          unsigned green_mask, unsigned blue_mask) {
  if (bpp == 1 && failing("text-layer")) return nullptr;
  return real<FIBITMAP *(*)(int, int, int, unsigned, unsigned, unsigned)>("FreeImage_Allocate")(
      width, height, bpp, red_mask, green_mask, blue_mask);
}
FIBITMAP *DLL_CALLCONV FreeImage_Clone(FIBITMAP *dib) {
  if (failing("clone")) return nullptr;
  return real<FIBITMAP *(*)(FIBITMAP *)>("FreeImage_Clone")(dib);
}
FIBITMAP *DLL_CALLCONV FreeImage_Threshold(FIBITMAP *dib, BYTE t) {
  if (failing("threshold")) return nullptr;
  return real<FIBITMAP *(*)(FIBITMAP *, BYTE)>("FreeImage_Threshold")(dib, t);
}
}
