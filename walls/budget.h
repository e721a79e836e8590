// How much a split may take, known from the page's size in bytes before a
// byte of it is parsed. The size guard refuses a page that declares more
// than it could hold: more than 3,000,000,000 pixels, or more than 64 MiB
// decoded from less than 1/4096 of that in the file. So the file's size
// bounds what an honest decoder allocates, and for how long it works.
#pragma once

#include <algorithm>
#include <cstdint>

namespace walls {

struct Budget {
  std::uint64_t decoded;        // the most the page may decode to, in bytes
  std::uint64_t cpu_seconds;    // RLIMIT_CPU of the helper
  std::uint64_t address_space;  // RLIMIT_AS of the helper
  std::uint64_t file_size;      // RLIMIT_FSIZE: each layer's file
  std::uint64_t wall_seconds;   // after this the program ends the helper
};

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

#ifdef BRELLUM_SANITIZED
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

// The helper and the program that starts it agree on this.
constexpr Budget budget_for(std::uint64_t page_bytes, bool sanitized = sanitized_build) {
  // 8-bit samples, loaded as at most 32 bits per pixel.
  constexpr std::uint64_t most_decoded = 3'000'000'000ULL * 4;
  constexpr std::uint64_t floor = 64 * mib;
  constexpr std::uint64_t expansion = 4096;
  const std::uint64_t decoded =
      std::min(most_decoded, page_bytes > most_decoded / expansion
                                 ? most_decoded
                                 : std::max(floor, page_bytes * expansion));
  Budget budget{};
  budget.decoded = decoded;
  // Decoding and encoding run at 40 MB/s and more here; a tenth of that,
  // and some seconds to start, leave room for a slow or loaded machine.
  // The sanitizers slow everything down about tenfold.
  budget.cpu_seconds = (10 + decoded / (4 * mib)) * (sanitized ? 10 : 1);
  // The page as loaded, its text layer and the decoder's buffers, with the
  // libraries mapped and room to spare.
  budget.address_space = 3 * decoded + 1024 * mib;
  // A layer encodes at most the page's pixels, somewhat expanded, and the
  // metadata the page carries.
  budget.file_size = 2 * decoded + page_bytes + 16 * mib;
  budget.wall_seconds = 2 * budget.cpu_seconds + 30;
  return budget;
}

}  // namespace walls
