// The system's words for an errno value, safe on any thread (strerror may
// share one buffer between threads), and failures that keep the number too.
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

// A failure in words, with the errno behind them when the system gave one.
struct Failure {
  std::string reason;    // empty when nothing failed
  int error_number = 0;  // 0 when the failure is not the system's
};

inline Failure system_failure(int code) {
  return {error_text(code), code};
}

}  // namespace brellum
