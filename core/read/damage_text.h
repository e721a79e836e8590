// The project's own sentences for what is wrong with a page. The decoder's
// words follow, in parentheses, only where they tell more than the sentence.
#pragma once

#include <cstdint>
#include <string>

namespace brellum {

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t number);

// An uncompressed strip or tile (0-based `index` of `chunks`) that holds
// fewer bytes than its rows need: "strip 2 of 3 is cut short (it holds 17
// bytes, its rows need 18)". The decoder reads it whole from its offset, on
// into whatever follows, without a word.
std::string rows_cut_short_text(bool tiled, std::uint64_t index, std::uint64_t chunks,
                                std::uint64_t holds, std::uint64_t needs);

// Why the page's first directory could not be read, from the decoder's first
// and last messages ("Module: text", the page's name already taken out):
// "damaged: the RowsPerStrip tag has the wrong number of values". The last
// is what the decoder gave up on, unless it only sums up an earlier one.
std::string unreadable_directory_text(const std::string &first_message,
                                      const std::string &last_message);

// Why the pixel data could not be decoded, from the decoder's first error
// about it: "damaged: the pixel data cannot be decoded (ZIPDecode: ...)".
std::string undecodable_data_text(const std::string &decoder_error);

// Why the decoder cannot take an 8-bit page's PhotometricInterpretation
// with its samples per pixel (-1: no such tag), or "": a value no decoder
// knows, or one that does not fit the samples (a palette of three), which
// it would read as grey or RGB without a word. "the decoder cannot convert
// the page's samples to colours (PhotometricInterpretation=21)". The Lab
// values (8 to 10) are left to the decoder, which refuses them itself.
std::string unconvertible_colours_text(int photometric, unsigned samples_per_pixel);

// A page compressed with a scheme the decoder of this build lacks: "compressed
// with JPEG XL, which this build cannot decode".
std::string undecodable_scheme_text(unsigned scheme);

}  // namespace brellum
