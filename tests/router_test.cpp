// The decoder's message router against a host that sets its own handlers:
// a host thread acts while the split waits at a chosen decoder call.
#include <FreeImage.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "layers.h"
#include "process.h"
#include "split/split_layers.h"

using namespace fixture;
using brellum::PageOutcome;

namespace {

// Where the split stops for the host: when it opens the page for its first
// look at the directory, when it asks FreeImage for the pixels, and when
// FreeImage has returned them.
enum class Moment { first_open, load, loaded };

thread_local bool on_host_thread = false;

// The host's thread: runs `act` each time a split stops for it, while the
// split waits.
class Host {
 public:
  explicit Host(std::function<void(Moment)> act)
      : act_(std::move(act)), thread_([this] { run(); }) {}
  explicit Host(const std::function<void()> &act) : Host([act](Moment) { act(); }) {}
  ~Host() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  unsigned long times() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  // On the split's thread.
  void reached(Moment moment) {
    std::unique_lock<std::mutex> lock(mutex_);
    moment_ = moment;
    const unsigned long mine = ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ >= mine; });
  }

 private:
  void run() {
    on_host_thread = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || done_ < asked_; });
      if (done_ == asked_) return;
      const Moment moment = moment_;
      lock.unlock();
      act_(moment);
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  std::function<void(Moment)> act_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Moment moment_ = Moment::load;
  unsigned long asked_ = 0, done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The stops planned, in order; `repeat`: the first one, every time. Splits the
// host runs on its own thread never stop.
struct Plan {
  std::mutex mutex;
  Host *host = nullptr;
  std::vector<Moment> stops;
  std::size_t next = 0;
  bool repeat = false;
} plan;

void maybe_stop(Moment moment) {
  if (on_host_thread) return;
  Host *host = nullptr;
  {
    const std::lock_guard<std::mutex> lock(plan.mutex);
    if (plan.host == nullptr || plan.next >= plan.stops.size() || plan.stops[plan.next] != moment)
      return;
    if (!plan.repeat) ++plan.next;
    host = plan.host;
  }
  host->reached(moment);
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The splits of this thread stop for `host` as planned, for the lifetime of this.
struct StopAt {
  StopAt(Host &host, std::vector<Moment> stops, bool repeat = false) {
    const std::lock_guard<std::mutex> lock(plan.mutex);
    plan.host = &host;
    plan.stops = std::move(stops);
    plan.next = 0;
    plan.repeat = repeat;
  }
  ~StopAt() {
    const std::lock_guard<std::mutex> lock(plan.mutex);
    plan.host = nullptr;
  }
  StopAt(const StopAt &) = delete;
  StopAt &operator=(const StopAt &) = delete;
};

std::atomic<int> original_errors{0}, host_errors{0}, host_ext_errors{0};
void original_error(const char *, const char *, va_list) {
  ++original_errors;
}
void host_error(const char *, const char *, va_list) {
  ++host_errors;
}
void host_error_ext(thandle_t, const char *, const char *, va_list) {
  ++host_ext_errors;
}

// The handler in force, read the only way the decoder allows.
TIFFErrorHandler error_handler_in_force() {
  const TIFFErrorHandler handler = TIFFSetErrorHandler(nullptr);
  TIFFSetErrorHandler(handler);
  return handler;
}

Image page() {
  return make(64, 64, 3, [](auto x, auto y, auto) {
    return static_cast<std::uint8_t>(x * 7 + y * 3 < 90 ? 0 : 100 + (x ^ y) % 100);
  });
}

// A page whose last strip is cut short: refused as damaged when its errors
// are seen, split into garbage when they are not.
void write_damaged(const std::string &path) {
  write(path, page(), WriteOptions().strips(8));
  move_last_strip_to_end(path, 16);
}

brellum::SplitReport split(const TempDir &dir, const std::string &name) {
  return brellum::split_layers((dir / name).c_str(), (dir / "text.tif").c_str(),
                               (dir / "picture.tif").c_str());
}

// The host's own handlers before each case; the test program's after.
class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_error_ = TIFFSetErrorHandler(nullptr);
    saved_ext_ = TIFFSetErrorHandlerExt(nullptr);
    host_starts();
  }
  void TearDown() override {
    TIFFSetErrorHandler(saved_error_);
    TIFFSetErrorHandlerExt(saved_ext_);
  }
  static void host_starts() {
    TIFFSetErrorHandler(original_error);
    TIFFSetErrorHandlerExt(nullptr);
    original_errors = host_errors = host_ext_errors = 0;
  }

  TempDir dir_;

 private:
  TIFFErrorHandler saved_error_ = nullptr;
  TIFFErrorHandlerExt saved_ext_ = nullptr;
};

}  // namespace

extern "C" {
TIFF *TIFFOpen(const char *name, const char *mode) {
  maybe_stop(Moment::first_open);
  return real<TIFF *(*)(const char *, const char *)>("TIFFOpen")(name, mode);
}
TIFF *TIFFClientOpen(const char *name, const char *mode, thandle_t handle, TIFFReadWriteProc read,
                     TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close,
                     TIFFSizeProc size, TIFFMapFileProc map, TIFFUnmapFileProc unmap) {
  maybe_stop(Moment::first_open);
  return real<decltype(&TIFFClientOpen)>("TIFFClientOpen")(name, mode, handle, read, write, seek,
                                                           close, size, map, unmap);
}
FIBITMAP *DLL_CALLCONV FreeImage_Load(FREE_IMAGE_FORMAT format, const char *path, int flags) {
  maybe_stop(Moment::load);
  FIBITMAP *bitmap = real<decltype(&FreeImage_Load)>("FreeImage_Load")(format, path, flags);
  maybe_stop(Moment::loaded);
  return bitmap;
}
FIBITMAP *DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format, FreeImageIO *io,
                                                fi_handle handle, int flags) {
  maybe_stop(Moment::load);
  FIBITMAP *bitmap = real<decltype(&FreeImage_LoadFromHandle)>("FreeImage_LoadFromHandle")(
      format, io, handle, flags);
  maybe_stop(Moment::loaded);
  return bitmap;
}
}

// A host that installs its own handlers while the split runs on another
// thread: the split's errors must still decide the split, and the host's
// handlers stay in force afterwards.
TEST_F(Router, HostHandlerInstalledDuringASplit) {
  struct Case {
    const char *name;
    Moment moment;
    bool every_load;
    std::function<void()> host_sets;
    std::function<void(const std::string &)> page;
    PageOutcome outcome;
    const char *reason;  // in the report's reason
  };
  const auto plain = [] { TIFFSetErrorHandler(host_error); };
  // The style of hosts written for libtiff 4: the plain handler silenced.
  const auto extended = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetErrorHandlerExt(host_error_ext);
  };
  const auto damaged = [](const std::string &path) { write_damaged(path); };
  const auto sound = [](const std::string &path) { write(path, page()); };
  // A file that is no TIFF at all is named from its first bytes; one that
  // starts like a TIFF is refused for what the decoder said, which must come
  // through the router (without it: "not a TIFF page that can be read").
  const auto cut_header = [](const std::string &path) {
    std::ofstream(path, std::ios::binary).write("II*\0\x08\0", 6);
  };
  const std::vector<Case> cases = {
      {"damaged page, host sets its handler as the pixels load", Moment::load, false, plain,
       damaged, PageOutcome::unreadable, "damaged: "},
      {"damaged page, host sets an extended handler", Moment::load, false, extended, damaged,
       PageOutcome::unreadable, "damaged: "},
      {"sound page, loaded again", Moment::load, false, plain, sound, PageOutcome::split, ""},
      {"cut TIFF header, host sets its handler as the directory is read", Moment::first_open, false,
       plain, cut_header, PageOutcome::unreadable, "the file ends inside its header"},
      {"sound page, host sets its handler at every load", Moment::load, true, plain, sound,
       PageOutcome::unreadable, "the decoder's errors kept going to another handler"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host_starts();
    const TempDir dir;
    c.page(dir / "page.tif");
    brellum::SplitReport report;
    {
      Host host(c.host_sets);
      const StopAt stop(host, {c.moment}, c.every_load);
      report = split(dir, "page.tif");
      // The split did stop there: the decoder call is still the one hooked.
      ASSERT_GE(host.times(), 1u);
    }
    EXPECT_EQ(report.outcome, c.outcome) << report.reason;
    EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
    if (c.outcome == PageOutcome::split)
      EXPECT_EQ(check_picture_layer(page(), dir / "picture.tif"), "");
    else
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"page.tif"});

    // What the host set is in force, and gets the host's own messages.
    host_errors = host_ext_errors = 0;
    TIFFErrorExt(nullptr, "host", "after the split");
    EXPECT_EQ(host_errors + host_ext_errors, 1);
    EXPECT_EQ(original_errors, 0);
  }
}

// A host that saved the handler in force during a split (the router) and puts
// it back after the split: the router then passes on what it passed on
// before, and the next split leaves the host's handler in force.
TEST_F(Router, HostPutsBackTheRouterItSavedDuringASplit) {
  write(dir_ / "page.tif", page());
  TIFFErrorHandler saved = nullptr;
  {
    Host host([&] { saved = TIFFSetErrorHandler(host_error); });
    const StopAt stop(host, {Moment::load});
    ASSERT_EQ(split(dir_, "page.tif").outcome, PageOutcome::split);
    ASSERT_EQ(host.times(), 1u);
  }
  ASSERT_NE(saved, &original_error);  // what the host saved is the router
  original_errors = host_errors = 0;  // the first load's, taken by the host
  EXPECT_EQ(TIFFSetErrorHandler(saved), &host_error);

  // With the router in force and no split running.
  TIFFErrorExt(nullptr, "host", "router put back");
  EXPECT_EQ(original_errors, 1);
  EXPECT_EQ(host_errors, 0);

  ASSERT_EQ(split(dir_, "page.tif").outcome, PageOutcome::split);
  // Not the router: with no split running it would pass messages to itself.
  ASSERT_EQ(error_handler_in_force(), &original_error);
  TIFFErrorExt(nullptr, "host", "after the next split");
  EXPECT_EQ(original_errors, 2);
  EXPECT_EQ(host_errors, 0);
}

// The same, with the router put back while another split still runs, and the
// host's message raised during a split on another thread.
TEST_F(Router, HostPutsBackTheRouterWhileASplitRuns) {
  write(dir_ / "page.tif", page());
  write(dir_ / "other.tif", page());
  TIFFErrorHandler saved = nullptr;
  {
    Host host([&] { saved = TIFFSetErrorHandler(host_error); });
    const StopAt stop(host, {Moment::load});
    ASSERT_EQ(split(dir_, "page.tif").outcome, PageOutcome::split);
    ASSERT_EQ(host.times(), 1u);
  }
  original_errors = host_errors = 0;
  brellum::SplitReport other;
  {
    Host host([&] {
      TIFFSetErrorHandler(saved);
      TIFFErrorExt(nullptr, "host", "router put back");
    });
    const StopAt stop(host, {Moment::load});
    other = split(dir_, "other.tif");
    ASSERT_EQ(host.times(), 1u);
  }
  EXPECT_EQ(other.outcome, PageOutcome::split) << other.reason;
  EXPECT_EQ(original_errors, 1);
  EXPECT_EQ(host_errors, 0);
  ASSERT_EQ(error_handler_in_force(), &original_error);
}

// The host's handler found in place of the router by another split, which
// put the router back before this split looked: the errors this split's load
// raised meanwhile still went to the host.
TEST_F(Router, ReplacementFoundByAnotherSplit) {
  write_damaged(dir_ / "page.tif");
  const TempDir other_dir;
  write(other_dir / "other.tif", page());
  brellum::SplitReport report, other;
  {
    Host host([&](Moment moment) {
      if (moment == Moment::load)
        TIFFSetErrorHandler(host_error);
      else
        other = split(other_dir, "other.tif");
    });
    const StopAt stop(host, {Moment::load, Moment::loaded});
    report = split(dir_, "page.tif");
    ASSERT_EQ(host.times(), 2u);
  }
  EXPECT_EQ(other.outcome, PageOutcome::split) << other.reason;
  EXPECT_EQ(report.outcome, PageOutcome::unreadable);
  EXPECT_EQ(report.reason.rfind("damaged: ", 0), 0u) << report.reason;
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"page.tif"});
  EXPECT_EQ(error_handler_in_force(), &host_error);
}
