// The PDF writer's page work in the walled helper: the program opens the
// file and hands it over with an empty memory file, reads back only the
// page's pixels, checked as any stranger's, and codes them itself. Linux only.
#pragma once

#include <string>

#include "page_encoder.h"
#include "page_parts.h"

namespace walls {

// encode_page on the page at `index` of `file`, in the helper at `helper`
// (empty: find_helper()). A helper that cannot start, dies, runs past its
// time or sends no valid pixels leaves the page unreadable, saying which.
// Safe to run on several threads at once.
brellum::pdf::PageResult encode_page_walled(const std::string &file, unsigned index,
                                            const brellum::pdf::PageOptions &options,
                                            const std::string &helper = {});

}  // namespace walls
