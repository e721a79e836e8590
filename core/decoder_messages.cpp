#include "decoder_messages.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace brellum {

namespace {

thread_local DecoderMessages *active = nullptr;

std::mutex install_mutex;
int live_captures = 0;  // guarded by install_mutex
TIFFErrorHandler host_error = nullptr;
TIFFErrorHandler host_warning = nullptr;
TIFFErrorHandlerExt host_error_ext = nullptr;
TIFFErrorHandlerExt host_warning_ext = nullptr;

void route_error(const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    active->record_error(module, text);
  } else if (host_error != nullptr) {
    host_error(module, fmt, ap);
  }
}

void route_warning(const char *module, const char *fmt, va_list ap) {
  if (active == nullptr && host_warning != nullptr) host_warning(module, fmt, ap);
}

// The decoder calls the plain and the extended handler for every message; the
// plain one already recorded it, so the extended one only forwards.
void route_error_ext(thandle_t handle, const char *module, const char *fmt, va_list ap) {
  if (active == nullptr && host_error_ext != nullptr) host_error_ext(handle, module, fmt, ap);
}

void route_warning_ext(thandle_t handle, const char *module, const char *fmt, va_list ap) {
  if (active == nullptr && host_warning_ext != nullptr) host_warning_ext(handle, module, fmt, ap);
}

// Errors the decoder raises while reading directories and tags. FreeImage's
// metadata reader alone triggers dozens per ordinary page ("unknown tag"), and
// a damaged tag costs nothing but the tag; the pixels are what matter here.
bool about_metadata(const char *module) {
  static const char *const prefixes[] = {"TIFFFieldWith",
                                         "TIFFFetch",
                                         "TIFFReadDirectory",
                                         "TIFFReadCustomDirectory",
                                         "TIFFReadDirEntry",
                                         "_TIFFVSetField",
                                         "_TIFFVGetField",
                                         "TIFFVGetField",
                                         "TIFFSetField",
                                         "TIFFGetField",
                                         "MissingRequired",
                                         "TIFFAdvanceDirectory",
                                         "TIFFReadGPSDirectory",
                                         "TIFFReadEXIFDirectory",
                                         "TIFFNumberOfDirectories",
                                         "TIFFSetSubDirectory",
                                         "TIFFSetDirectory",
                                         "_TIFFCheckDirNumberAndOffset",
                                         "_TIFFGetDirNumberFromOffset",
                                         "_TIFFRemoveEntryFromDirectoryListByOffset"};
  if (module == nullptr) return false;
  for (const char *prefix : prefixes)
    if (std::strncmp(module, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// A handler the host set while captures were alive stays in place.
template <typename Handler>
void put_back(Handler (*set)(Handler), Handler ours, Handler host) {
  const Handler current = set(host);
  if (current != ours) set(current);
}

}  // namespace

DecoderMessages::DecoderMessages() : outer_(active) {
  {
    std::lock_guard<std::mutex> lock(install_mutex);
    if (live_captures++ == 0) {
      host_error = TIFFSetErrorHandler(route_error);
      host_warning = TIFFSetWarningHandler(route_warning);
      host_error_ext = TIFFSetErrorHandlerExt(route_error_ext);
      host_warning_ext = TIFFSetWarningHandlerExt(route_warning_ext);
    }
  }
  active = this;
}

DecoderMessages::~DecoderMessages() {
  active = outer_;
  std::lock_guard<std::mutex> lock(install_mutex);
  if (--live_captures == 0) {
    put_back(TIFFSetErrorHandler, route_error, host_error);
    put_back(TIFFSetWarningHandler, route_warning, host_warning);
    put_back(TIFFSetErrorHandlerExt, route_error_ext, host_error_ext);
    put_back(TIFFSetWarningHandlerExt, route_warning_ext, host_warning_ext);
  }
}

void DecoderMessages::clear() noexcept {
  first_error_.clear();
  first_message_.clear();
}

void DecoderMessages::record_error(const char *module, const char *text) {
  const bool keep_message = first_message_.empty();
  const bool keep_error = first_error_.empty() && !about_metadata(module);
  if (!keep_message && !keep_error) return;
  try {
    const std::string line =
        (module != nullptr && *module != '\0') ? std::string(module) + ": " + text : text;
    if (keep_message) first_message_ = line;
    if (keep_error) first_error_ = line;
  } catch (...) {
    // A message lost to exhausted memory must still count as a failure.
    if (keep_error) first_error_.assign(1, '?');
  }
}

}  // namespace brellum
