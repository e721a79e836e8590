// Every page of a list of TIFF files made into one PDF document: the pages
// are encoded on a few threads, kept as their encoded parts, and put together
// in order once all are done. The front ends (the program splitlayers-pdf,
// the Python module) call this and tell the user what it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "document.h"
#include "mask_coding.h"
#include "page_encoder.h"
#include "page_parts.h"
#include "words/error_text.h"

namespace brellum::pdf {

struct DocumentOptions {
  PageOptions page;
  unsigned jobs = 2;            // pages encoded at once
  bool skip_bad_pages = false;  // write the pages that could be made, whatever failed
  // Told after each page, on a worker thread, one call at a time: pages done
  // and pages known so far (a file's page count is known once its first page
  // has been read).
  std::function<void(unsigned done, unsigned known)> progress;
  // What the document says of itself. Its making is filled in from `page`,
  // and an empty title becomes the first file's name without its folder and
  // its extension.
  DocumentInfo info;
  int output_fd = -1;  // when 0 or more, the document is written there, not to the path
  // JBIG2 masks: a run of pages that share symbols ends once its pages'
  // components hold this many bytes (mask_coding.h).
  std::size_t run_bytes = run_symbol_bytes;
};

// The options that change a document's pages, as it records them: the same
// options make the same text.
std::string making_text(const PageOptions &options);

struct PageFailure {
  std::string file;
  unsigned page = 0;  // 1 for the first page of its file
  PageResult result;  // why, in its report
  std::string what;   // the reason in the words splitlayers uses
};

struct DocumentReport {
  std::vector<PageFailure> failures;  // in the document's order
  unsigned pages = 0;                 // pages in the document written, 0 when none was
  bool written = false;
  Failure save;  // why the document was not written, when pages were there to write
  bool ok() const { return written && failures.empty(); }
};

// Encodes one page of one file: encode_page on the file opened once for all
// its pages, unless a caller runs the work elsewhere (another process).
using PageWork =
    std::function<PageResult(const std::string &file, unsigned index, const PageOptions &options)>;

// Writes the document of every page of `files`, in order, to `path`, through
// the safe save. When a page fails, nothing is written unless
// `skip_bad_pages`, which writes the others (a document without any page is
// never written). `work`, when given, replaces the encoding of each page.
DocumentReport make_document(const std::vector<std::string> &files, const char *path,
                             const DocumentOptions &options, const PageWork &work = {});

// A page's failure in the words splitlayers uses ("cannot read: ...", "left
// alone: ..."), or that no document's page can be of its size ("cannot be a
// document's page: ..."), or "" for a page whose parts are all there.
std::string failure_text(const PageResult &result);

}  // namespace brellum::pdf
