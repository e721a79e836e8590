// The system's words for an errno value, safe on any thread (strerror may
// share one buffer between threads).
#pragma once

#include <cstring>
#include <string>

namespace brellum {

inline std::string error_text(int code) {
  char buffer[256];
#if defined(_WIN32)
  return strerror_s(buffer, sizeof buffer, code) == 0 ? buffer : "error " + std::to_string(code);
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(code, buffer, sizeof buffer);
#else
  return strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "error " + std::to_string(code);
#endif
}

}  // namespace brellum
