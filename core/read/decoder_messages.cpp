#include "read/decoder_messages.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "words/report_text.h"

namespace brellum {

namespace {

thread_local DecoderMessages *active = nullptr;

// Each of the decoder's four handlers has a few routers, each bound to one
// host handler it passes other threads' messages on to. A host that replaced
// the router in force gets a router bound to its handler; if it later puts
// back the router it had saved, that one still passes on to the handler it
// was bound to. A router is never taken for a host handler, which would pass
// messages to itself forever.
constexpr int router_count = 4;

template <typename Handler>
struct Hosts {
  std::array<Handler, router_count> bound{};
  std::array<unsigned long, router_count> last_used{};  // 0: never bound
  unsigned long uses = 0;
  int in_force = -1;  // the router last put in force; -1 before the first

  // The router bound to `host`, or else the one unused the longest, rebound;
  // never `kept`, which the host may hold since it replaced it.
  int router_for(Handler host, int kept) {
    int chosen = -1;
    for (int i = 0; i < router_count; ++i) {
      if (last_used[i] != 0 && bound[i] == host) {
        chosen = i;
        break;
      }
      if (i != kept && (chosen < 0 || last_used[i] < last_used[chosen])) chosen = i;
    }
    bound[chosen] = host;
    last_used[chosen] = ++uses;
    return chosen;
  }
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
Handler host_at(const Hosts<Handler> &hosts, int router) {
  const std::lock_guard<std::mutex> lock(install_mutex);
  return hosts.bound[router];
}

template <int Router>
void route_error(const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    active->record_error(module, text);
  } else if (const TIFFErrorHandler host = host_at(error_hosts, Router)) {
    host(module, fmt, ap);
  }
}

template <int Router>
void route_warning(const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) return;
  if (const TIFFErrorHandler host = host_at(warning_hosts, Router)) host(module, fmt, ap);
}

// The decoder calls the plain and the extended handler for every message; the
// plain one already recorded it, so the extended one only forwards.
template <int Router>
void route_error_ext(thandle_t handle, const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) return;
  if (const TIFFErrorHandlerExt host = host_at(error_ext_hosts, Router))
    host(handle, module, fmt, ap);
}

template <int Router>
void route_warning_ext(thandle_t handle, const char *module, const char *fmt, va_list ap) {
  if (active != nullptr) return;
  if (const TIFFErrorHandlerExt host = host_at(warning_ext_hosts, Router))
    host(handle, module, fmt, ap);
}

static_assert(router_count == 4, "the lists of routers below have one per router");

template <typename Handler>
struct Kind {
  Hosts<Handler> &hosts;
  Handler (*set)(Handler);
  std::array<Handler, router_count> routers;

  int router_of(Handler handler) const {
    for (int i = 0; i < router_count; ++i)
      if (routers[i] == handler) return i;
    return -1;
  }

  // `found` was in force until router `placed` replaced it. Puts the router
  // bound to `found` in force, or `found` itself when it is a router: the
  // host put back one it had saved.
  void take_over_from(Handler found, int placed, int kept) const {
    const int router = router_of(found);
    const int chosen = router >= 0 ? router : hosts.router_for(found, kept);
    if (chosen != placed) set(routers[chosen]);
    hosts.in_force = chosen;
  }

  void install() const {
    const int placed = std::max(hosts.in_force, 0);
    take_over_from(set(routers[placed]), placed, hosts.in_force);
  }

  // True when the host had replaced the router with a handler of its own.
  bool reclaim() const {
    const int placed = hosts.in_force;
    const Handler found = set(routers[placed]);
    if (found == routers[placed]) return false;
    take_over_from(found, placed, placed);
    return router_of(found) < 0;
  }

  // The last capture puts the host's handler back in force. One the host set
  // since the last look stays.
  void put_back() const {
    const Handler found = set(hosts.bound[hosts.in_force]);
    if (found == routers[hosts.in_force]) return;
    const int router = router_of(found);
    if (router >= 0) {
      set(hosts.bound[router]);
      hosts.in_force = router;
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
  last_message_.clear();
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
  try {
    // As the program prints it: on one line, of a bounded length.
    last_message_ =
        one_line(module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text,
                 most_decoder_words_bytes);
    if (keep_message) first_message_ = last_message_;
    if (keep_error) first_error_ = last_message_;
  } catch (...) {
    // A message lost to exhausted memory must still count as a failure.
    if (keep_error) first_error_.assign(1, '?');
  }
}

}  // namespace brellum
