/*
 * Turns a page's pixels and resolution into a PDF page box in 1/72-inch units. A size that is not
 * finite, too large, or too elongated is refused with a readable reason. Any other page is put
 * into a larger UserUnit when needed and enlarged up to the least side.
 */
#include "page_box.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brellum::pdf {

namespace {

std::string number(const char *format, double value) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

bool page_box(const PageParts &parts, PageBox &box, std::string &why) {
  box = {};
  const double width = parts.width * 72.0 / parts.x_resolution;  // in 1/72 inch
  const double height = parts.height * 72.0 / parts.y_resolution;
  const std::string page = "a page of " + std::to_string(parts.width) + " x " +
                           std::to_string(parts.height) + " pixels at " +
                           number("%g", parts.x_resolution) + " x " +
                           number("%g", parts.y_resolution) + " dpi";
  // A zero resolution makes a side infinite or NaN, and a negative one makes it negative; both end
  // here.
  if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) {
    why = page + " has no size";
    return false;
  }
  const std::string inches =
      page + " is " + number("%.4g", width / 72) + " x " + number("%.4g", height / 72) + " inches";
  const double longer = std::max(width, height), shorter = std::min(width, height);
  if (longer > most_side_units * most_unit) {
    why = inches + ", more than the " + number("%.0f", most_side_units * most_unit / 72) +
          " inches a side a document's page may have";
    return false;
  }
  // The ratio allowed is 14,400 / 3 = 4,800, so a page of 1 x 4,801 units is refused.
  if (longer / shorter > most_side_units / least_side_units) {
    why = inches + ": its sides are more than " +
          number("%.0f", most_side_units / least_side_units) +
          " times apart, more than a document's page may be";
    return false;
  }
  // The unit grows just enough for the longer side to fit: a longer side of 28,800 (400 inches)
  // gives unit 2 and a side of 14,400 units.
  box.unit = std::max(1.0, longer / most_side_units);
  // A page too small to be drawn is drawn larger, as no real page is that small.
  const double enlarged = std::max(1.0, least_side_units * box.unit / shorter);
  // Both sides scale alike to keep the shape: a 2 x 10 page gets enlarged = 1.5 and becomes 3 x
  // 15.
  box.width = std::min(most_side_units, width * enlarged / box.unit);
  box.height = std::min(most_side_units, height * enlarged / box.unit);
  return true;
}

}  // namespace brellum::pdf
