// Where a page's pixels go in the document: its size in the units of a PDF
// page, within what readers accept, whatever resolution the page claims.
#pragma once

#include <string>

#include "page_parts.h"

namespace brellum::pdf {

// Readers accept a page of at most 14,400 units a side (200 inches at the
// default unit of 1/72 inch), and PDF's least is 3 units: mupdf draws a side
// under 1 unit as a dot, losing the page.
constexpr double most_side_units = 14'400;
constexpr double least_side_units = 3;
// A page past 200 inches a side is laid out in larger units (UserUnit), up
// to this many times 1/72 inch: pages up to 2,000 inches a side.
constexpr double most_unit = 10;

struct PageBox {
  double width = 0;  // in units, both within the bounds above
  double height = 0;
  double unit = 1;  // the unit in 1/72 inch; 1 is the default
};

// The box of a page of `parts`: its pixels at its resolution, in larger
// units when a side is past 200 inches, and drawn larger than its size
// when a side is under 3 units (a page of a pixel or two at 300 dpi). False,
// with `why`, for a size that is no number, past 2,000 inches a side, or
// whose sides are so far apart that no box within the bounds has them.
bool page_box(const PageParts &parts, PageBox &box, std::string &why);

}  // namespace brellum::pdf
