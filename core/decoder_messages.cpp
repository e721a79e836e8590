#include "decoder_messages.h"

#include <tiffio.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace brellum {

namespace {

thread_local DecoderMessages *active = nullptr;

// Each of the decoder's four handlers has several routers, each standing for
// one host handler. A host that replaced the router in force gets a new
// router that passes on to its handler; if it later puts back the router it
// had saved, that one still passes on to the handler it stood for. Whatever
// the host does, a router is never taken for a host handler, which would
// pass messages to itself forever.
constexpr int levels = 4;

template <typename Handler>
struct Hosts {
  std::array<Handler, levels> at{};  // where the router of each level passes messages on
  int level = 0;                     // of the router this process last put in force
};

std::mutex install_mutex;  // guards what follows
int live_captures = 0;
Hosts<TIFFErrorHandler> error_hosts;
Hosts<TIFFErrorHandler> warning_hosts;
Hosts<TIFFErrorHandlerExt> error_ext_hosts;
Hosts<TIFFErrorHandlerExt> warning_ext_hosts;

// Times a capture found the host's error handler in place of the router;
// written under the mutex, read without it to mark the start of a step.
std::atomic<unsigned long> error_replacements{0};

// A message of a thread without a capture waits while the handlers are being
// swapped, so that it reaches the handler the host has at that moment.
template <typename Handler>
Handler host_at(const Hosts<Handler> &hosts, int level) {
  const std::lock_guard<std::mutex> lock(install_mutex);
  return hosts.at[level];
}

template <int Level>
void route_error(const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    active->record_error(module, text);
  } else if (const TIFFErrorHandler host = host_at(error_hosts, Level)) {
    host(module, fmt, ap);
  }
}

template <int Level>
void route_warning(const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) return;
  if (const TIFFErrorHandler host = host_at(warning_hosts, Level)) host(module, fmt, ap);
}

// The decoder calls the plain and the extended handler for every message; the
// plain one already recorded it, so the extended one only forwards.
template <int Level>
void route_error_ext(thandle_t handle, const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) return;
  if (const TIFFErrorHandlerExt host = host_at(error_ext_hosts, Level))
    host(handle, module, fmt, ap);
}

template <int Level>
void route_warning_ext(thandle_t handle, const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) return;
  if (const TIFFErrorHandlerExt host = host_at(warning_ext_hosts, Level))
    host(handle, module, fmt, ap);
}

static_assert(levels == 4, "the lists of routers below have one per level");

template <typename Handler>
struct Kind {
  Hosts<Handler> &hosts;
  Handler (*set)(Handler);
  std::array<Handler, levels> routers;

  int level_of(Handler handler) const {
    for (int level = 0; level < levels; ++level)
      if (routers[level] == handler) return level;
    return -1;
  }

  // The first capture puts the router in force. Finding one of ours there
  // means the host put back a router it had saved: it keeps standing for
  // the same handler.
  void install() const {
    const Handler found = set(routers[0]);
    const int level = level_of(found);
    if (level < 0) {
      hosts.at[0] = found;
      hosts.level = 0;
    } else {
      hosts.level = level;
      if (level != 0) set(found);
    }
  }

  // True when the host had replaced the router: the new router passes on to
  // the host's handler.
  bool reclaim() const {
    const Handler ours = routers[hosts.level];
    const Handler found = set(ours);
    if (found == ours) return false;
    const int level = level_of(found);
    if (level >= 0) {
      // A saved router, put back: it records captures' messages as well.
      set(found);
      hosts.level = level;
      return false;
    }
    if (hosts.level + 1 < levels) ++hosts.level;
    hosts.at[hosts.level] = found;
    set(routers[hosts.level]);
    return true;
  }

  // The last capture puts the host's handler back in force. One the host set
  // since the last look stays, and so does the handler of a router it put back.
  void put_back() const {
    const Handler found = set(hosts.at[hosts.level]);
    if (found == routers[hosts.level]) return;
    const int level = level_of(found);
    if (level >= 0) {
      set(hosts.at[level]);
      hosts.level = level;
    } else {
      set(found);
    }
  }
};

const Kind<TIFFErrorHandler> errors{
    error_hosts,
    TIFFSetErrorHandler,
    {route_error<0>, route_error<1>, route_error<2>, route_error<3>}};
const Kind<TIFFErrorHandler> warnings{
    warning_hosts,
    TIFFSetWarningHandler,
    {route_warning<0>, route_warning<1>, route_warning<2>, route_warning<3>}};
const Kind<TIFFErrorHandlerExt> errors_ext{
    error_ext_hosts,
    TIFFSetErrorHandlerExt,
    {route_error_ext<0>, route_error_ext<1>, route_error_ext<2>, route_error_ext<3>}};
const Kind<TIFFErrorHandlerExt> warnings_ext{
    warning_ext_hosts,
    TIFFSetWarningHandlerExt,
    {route_warning_ext<0>, route_warning_ext<1>, route_warning_ext<2>, route_warning_ext<3>}};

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

}  // namespace

DecoderMessages::DecoderMessages() : outer_(active) {
  {
    const std::lock_guard<std::mutex> lock(install_mutex);
    if (live_captures++ == 0) {
      errors.install();
      warnings.install();
      errors_ext.install();
      warnings_ext.install();
    }
  }
  replacements_seen_ = error_replacements.load();
  active = this;
}

DecoderMessages::~DecoderMessages() {
  active = outer_;
  const std::lock_guard<std::mutex> lock(install_mutex);
  if (--live_captures == 0) {
    errors.put_back();
    warnings.put_back();
    errors_ext.put_back();
    warnings_ext.put_back();
  }
}

void DecoderMessages::clear() noexcept {
  first_error_.clear();
  first_message_.clear();
  replacements_seen_ = error_replacements.load();
}

bool DecoderMessages::routed_throughout() {
  const std::lock_guard<std::mutex> lock(install_mutex);
  // Another handler in the warning or extended slot gets copies only: what
  // is captured stays whole. The router goes back in all the same.
  warnings.reclaim();
  errors_ext.reclaim();
  warnings_ext.reclaim();
  // A replacement found by any capture since the step began may have taken
  // this step's errors, even when this capture finds the router in force.
  if (errors.reclaim()) ++error_replacements;
  return error_replacements.load() == replacements_seen_;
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
