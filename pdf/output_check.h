// Whether a document may be written where it was asked for: a PDF written
// over a page would lose the scan, and the shell hands a page to -o when a
// glob follows it.
#pragma once

#include <string>
#include <vector>

namespace brellum::pdf {

struct Refusal {
  std::string why;        // "" when the document may be written; else after the output's name
  bool forcible = false;  // whether forcing would write it all the same
};

// Whether the document may be written to `output` for the pages in `files`.
// Refused always: an output that is one of the files (the same file by
// device and inode, links followed). Refused unless `force`: a name ending
// in .tif or .tiff (any case), or an existing file that begins as a TIFF
// does.
Refusal output_refusal(const std::string &output, const std::vector<std::string> &files,
                       bool force);

}  // namespace brellum::pdf
