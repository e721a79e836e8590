// Pages' parts put together as one PDF document by qpdf, and saved.
#pragma once

#include <vector>

#include "page_parts.h"
#include "words/error_text.h"

namespace brellum::pdf {

// Each page is as large as its pixels at its resolution. Its picture, when
// it has one, fills it; the text layer is drawn over it as an image mask in
// black, and the coloured text, when kept apart, as a second mask filled
// with its colour through a pattern. Saved through the safe
// save: a failed save leaves whatever was at `path` as it was. Returns no
// failure (an empty reason) on success, otherwise why not.
Failure write_document(const std::vector<const PageParts *> &pages, const char *path);

// The document's bytes, for tests and the benchmark; throws what qpdf throws.
std::string document_bytes(const std::vector<const PageParts *> &pages);

}  // namespace brellum::pdf
