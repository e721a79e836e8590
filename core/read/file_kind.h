// What a file that is no TIFF is, told from its first bytes, so that the
// reason a page cannot be read says what was given instead.
#pragma once

#include <cstddef>
#include <string>

namespace brellum {

// How many of a file's first bytes not_tiff_reason looks at, at most.
constexpr std::size_t file_kind_bytes = 32;

// "" when `bytes` begin as a TIFF file does (classic or BigTIFF, either byte
// order). Otherwise the reason to give: "a JPEG image, not a TIFF file" (or
// PNG, GIF, BMP, WebP image, PDF document), "an empty file", else "not a TIFF
// file". `size` is how many bytes the file had to offer, up to file_kind_bytes.
std::string not_tiff_reason(const unsigned char *bytes, std::size_t size);

}  // namespace brellum
