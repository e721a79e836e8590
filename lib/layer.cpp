#include "brellum.h"
#include "split/split_layers.h"

extern "C" BRELLUM_API void BRELLUM_CALL layer(const char *source, const char *text_target,
                                               const char *picture_target) {
  if (source == nullptr || text_target == nullptr || picture_target == nullptr) return;
  try {
    (void)brellum::split_layers(source, text_target, picture_target);
  } catch (...) {
    // Nothing may unwind into a C caller; the bitmaps were released on the way.
  }
}
