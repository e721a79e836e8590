// The pixel coders: generic regions (template 0, nominal adaptive pixels,
// typical prediction optional) and generic refinement (template 0).
#pragma once

#include "bitmap.h"
#include "mq_coder.h"

namespace brellum::jbig2 {

constexpr std::size_t kGenericContexts = 1u << 16;
constexpr std::size_t kRefinementContexts = 1u << 13;

// Codes every pixel of `image` in raster order, contexts shared with
// whatever the caller coded before under the same contexts.
void encode_generic(MqEncoder &mq, MqContexts &contexts, const BitmapView &image,
                    bool typical_prediction);

// Codes `image` against `reference`, whose pixel (x, y) lies over the
// image's (x + dx, y + dy).
void encode_refinement(MqEncoder &mq, MqContexts &contexts, const BitmapView &image,
                       const BitmapView &reference, int dx, int dy);

}  // namespace brellum::jbig2
