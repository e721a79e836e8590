// Stands in front of FreeImage's copy and threshold in a test build of the
// program: with BRELLUM_TEST_FAIL=clone or =threshold the call fails as it
// does when memory runs out; otherwise the real function runs.
// With BRELLUM_TEST_SIGNAL_IN_SAVE=N, a save raises signal N once it has
// written its file, as if the user had interrupted the program right then.
#include <FreeImage.h>
#include <dlfcn.h>
#include <signal.h>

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
FIBITMAP *DLL_CALLCONV FreeImage_Clone(FIBITMAP *dib) {
  if (failing("clone")) return nullptr;
  return real<FIBITMAP *(*)(FIBITMAP *)>("FreeImage_Clone")(dib);
}
FIBITMAP *DLL_CALLCONV FreeImage_Threshold(FIBITMAP *dib, BYTE t) {
  if (failing("threshold")) return nullptr;
  return real<FIBITMAP *(*)(FIBITMAP *, BYTE)>("FreeImage_Threshold")(dib, t);
}
BOOL DLL_CALLCONV FreeImage_SaveToHandle(FREE_IMAGE_FORMAT fif, FIBITMAP *dib, FreeImageIO *io,
                                         fi_handle handle, int flags) {
  const BOOL saved = real<BOOL (*)(FREE_IMAGE_FORMAT, FIBITMAP *, FreeImageIO *, fi_handle, int)>(
      "FreeImage_SaveToHandle")(fif, dib, io, handle, flags);
  if (const char *signal_number = std::getenv("BRELLUM_TEST_SIGNAL_IN_SAVE"))
    raise(std::atoi(signal_number));
  return saved;
}
}
