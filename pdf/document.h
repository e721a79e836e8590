// Pages' parts put together as one PDF document by qpdf, and saved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "page_parts.h"
#include "words/error_text.h"

namespace brellum::pdf {

// What a document says of itself, in its information dictionary and its XMP
// metadata (which stays uncompressed: `making` can be found in the file's
// bytes without a PDF parser, as making_marker + making + "<").
struct DocumentInfo {
  std::string title, author, subject;  // left out when empty
  std::string producer;                // the program and its version
  std::string making;                  // the options the pages were made with
  std::int64_t created = -1;           // seconds since 1970, UTC; -1: no date
};

constexpr const char *making_marker = "<brellum:Making>";

// Each page is as large as its pixels at its resolution. Its picture, when
// it has one, fills it; the text layer is drawn over it as an image mask in
// black, and the coloured text, when kept apart, as a second mask filled
// with its colour through a pattern. Saved through the safe
// save: a failed save leaves whatever was at `path` as it was. Returns no
// failure (an empty reason) on success, otherwise why not.
Failure write_document(const std::vector<const PageParts *> &pages, const char *path,
                       const DocumentInfo &info = {});

// The same, written to the open descriptor `fd` (standard output) as it is
// made: a failure may leave part of a document there.
Failure write_document_to(const std::vector<const PageParts *> &pages, int fd,
                          const DocumentInfo &info = {});

// The document's bytes, for tests and the benchmark; throws what qpdf throws.
std::string document_bytes(const std::vector<const PageParts *> &pages,
                           const DocumentInfo &info = {});

// The `making` a document at `path` records, or "" when it records none or
// cannot be read.
std::string recorded_making(const std::string &path);

}  // namespace brellum::pdf
