// A page's pixels as the walled helper hands them to the program, and back.
// Every array's size follows from the page's size and the options, which the
// program checks before it reads a byte of them: what arrives can be wrong
// pixels, never more bytes than the page's pixels, nor a stream a reader
// will parse.
#pragma once

#include <string>

#include "page_encoder.h"
#include "page_parts.h"

namespace brellum::pdf {

// Everything before the arrays; the arrays follow in the order mask, colour
// mask, picture, text colour, colour profile, each of exactly the size
// pixels_bytes says.
std::string pixels_head(const PagePixels &pixels);
// The whole size of the pixels' bytes.
std::uint64_t pixels_bytes(const PagePixels &pixels);

// Reads the pixels of a page encoded with `options` from `input`: false with
// `error` set when they are not the pixels of such a page within `bounds`
// (its most_page_bytes and most_profile_bytes) or the bytes are not exactly
// theirs. The profile is only bounded here: the program keeps it when it
// describes the picture's colours (profile_channels).
bool parse_pixels(const PartsInput &input, const PageOptions &options, const PartsBounds &bounds,
                  PagePixels &pixels, std::string &error);

}  // namespace brellum::pdf
