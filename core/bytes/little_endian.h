// Numbers as runs of bytes, the least significant first: how the program,
// the walled helper and the PDF writer's parts write numbers for each other,
// the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brellum::little_endian {

// Appends the low `bytes` bytes of `value` (at most 8) to `out`.
inline void put(std::string &out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The number the `bytes` bytes at `at` (at most 8) hold.
inline std::uint64_t get(const void *at, std::size_t bytes) {
  const auto *b = static_cast<const unsigned char *>(at);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{b[i]} << (8 * i);
  return value;
}

}  // namespace brellum::little_endian
