// The segment framing of T.88 section 7, as PDF embeds it: segment headers
// without a file header, and no end-of-page or end-of-file segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brellum::jbig2 {

enum SegmentType : std::uint8_t {
  kSymbolDictionary = 0,
  kImmediateTextRegion = 6,
  kImmediateGenericRegion = 38,
  kPageInformation = 48,
};

void put_u8(std::string &out, unsigned v);
void put_u16(std::string &out, std::uint32_t v);
void put_u32(std::string &out, std::uint32_t v);

// A segment's header and data. `page` 0 for a segment of the globals.
void put_segment(std::string &out, std::uint32_t number, SegmentType type, std::uint32_t page,
                 const std::vector<std::uint32_t> &referred, const std::string &data);
// The header alone, for data of `length` bytes that the caller puts after it.
void put_segment_header(std::string &out, std::uint32_t number, SegmentType type,
                        std::uint32_t page, const std::vector<std::uint32_t> &referred,
                        std::size_t length);

// The page information segment's data: size, unknown resolution, white
// page, regions combined by OR, not striped.
std::string page_information(std::uint32_t width, std::uint32_t height);

// The region segment information field: size, place, OR onto the page.
void put_region_info(std::string &out, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                     std::uint32_t y);

}  // namespace brellum::jbig2
