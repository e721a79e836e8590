#include "runner.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "budget.h"
#include "layer_pixels.h"
#include "read/page_source.h"
#include "report_wire.h"
#include "run_job.h"
#include "save/layer_file.h"
#include "split/split_layers.h"

extern char **environ;

namespace walls {

namespace {

// ---- The helpers alive right now, for a signal handler to end.

constexpr int most_helpers = 64;
std::atomic<pid_t> helpers[most_helpers];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

class Registered {
 public:
  explicit Registered(pid_t pid) {
    for (std::atomic<pid_t> &slot : helpers) {
      pid_t expected = 0;
      if (slot.compare_exchange_strong(expected, pid)) {
        slot_ = &slot;
        return;
      }
    }
  }
  ~Registered() {
    if (slot_ != nullptr) slot_->store(0);
  }
  Registered(const Registered &) = delete;
  Registered &operator=(const Registered &) = delete;

 private:
  std::atomic<pid_t> *slot_ = nullptr;
};

// ---- Finding and starting the helper.

bool executable(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return brellum::directory_of(std::string(path, static_cast<std::size_t>(length)));
}

// The variables the helper sees: the sanitizers' settings, nothing of the
// user's (a page taken over could copy a secret from them into its layers).
std::vector<std::string> helper_environment() {
  static const char *const kept[] = {
      "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS=", "MSAN_OPTIONS=",
#ifdef WALLS_TEST_SWITCHES
      "WALLS_",        "BRELLUM_TEST_",
#endif
  };
  // A fresh process faults in every page it touches, and the decoder's
  // bitmaps are zeroed whole: on huge pages a page costs about a tenth less
  // to split and a quarter less to encode, at the same peak memory.
  std::vector<std::string> environment{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    for (const char *prefix : kept)
      if (std::strncmp(*entry, prefix, std::strlen(prefix)) == 0) environment.emplace_back(*entry);
  return environment;
}

// A copy of `fd` above the helper's fixed numbers, so that putting one in
// place never overwrites another.
Descriptor above_fixed(int fd) {
  return Descriptor(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 16) : -1);
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void close_read() {
    if (read >= 0) close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// The helper's descriptors: the page, then the text and the picture layers'
// files, then the report's pipe.
constexpr int helper_page = 3, helper_report = 6;

// Starts the helper with exactly its descriptors, in a session of its own,
// with every signal at its default and none blocked. The pid, or -1 with
// errno set.
pid_t start(const std::string &helper, const std::vector<std::string> &arguments,
            const int (&descriptors)[4]) {
  const Descriptor high[4] = {above_fixed(descriptors[0]), above_fixed(descriptors[1]),
                              above_fixed(descriptors[2]), above_fixed(descriptors[3])};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int error = 0;
  const auto check = [&](int result) {
    if (error == 0 && result != 0) error = result;
  };
  check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
#ifndef BRELLUM_SANITIZED
  // Sanitizer reports are the one thing the helper may print, in those builds.
  check(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
#endif
  for (int i = 0; i < 4; ++i) {
    if (high[i].fd() >= 0)
      check(posix_spawn_file_actions_adddup2(&actions, high[i].fd(), helper_page + i));
    else if (descriptors[i] >= 0)
      check(errno != 0 ? errno : EBADF);
    else  // a layer not asked for: a slot that leads nowhere
      check(posix_spawn_file_actions_addopen(&actions, helper_page + i, "/dev/null", O_RDONLY, 0));
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  check(posix_spawn_file_actions_addclosefrom_np(&actions, helper_report + 1));
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  check(posix_spawnattr_setsigmask(&attributes, &none));
  check(posix_spawnattr_setsigdefault(&attributes, &all));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  check(posix_spawnattr_setflags(&attributes, flags));

  std::vector<char *> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = helper_environment();
  std::vector<char *> envp;
  envp.reserve(environment.size() + 1);
  for (std::string &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (error == 0)
    error = posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

// ---- Waiting for the helper and its report.

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads what the pipe holds now; false at its end.
bool drain(int fd, std::string &into) {
  char buffer[max_report_bytes + 1];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Anything past one report is a fault: keep a byte of it to say so.
      into.append(buffer, static_cast<std::size_t>(n));
      if (into.size() > max_report_bytes) into.resize(max_report_bytes + 1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0;  // 0: the end; EAGAIN: more may come
  }
}

// Whether the helper has ended, without collecting its status.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

// The stop check of the thread's StopWhen, if one stands.
thread_local const std::function<bool()> *stop_check = nullptr;
constexpr double stop_interval = 0.1;

// The report, and how the helper ended, into `end`, whose deadline counts
// from now: when it exits (seen through a pidfd where the kernel has them,
// else by looking every few milliseconds once the pipe has ended), or is
// ended at the deadline, or when the thread's stop check says so. A helper
// that closes its pipe and then waits is ended at the deadline all the same.
// Should poll() fail for good, the loop goes on looking every few
// milliseconds: one loop, one deadline, whatever fails.
void wait_for(pid_t pid, int report_fd, JobEnd &end) {
  const double deadline = now() + end.deadline;
  const std::function<bool()> *const stop = stop_check;
  double next_stop_check = now() + stop_interval;
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  fcntl(report_fd, F_SETFL, O_NONBLOCK);
  bool pipe_open = true;
  bool polling = true;
  for (;;) {
    const double start = now();
    const double left = deadline - start;
    if (left <= 0) {
      kill(pid, SIGKILL);
      end.timed_out = true;
      break;
    }
    if (stop != nullptr && start >= next_stop_check) {
      if ((*stop)()) {
        kill(pid, SIGKILL);
        end.stopped = true;
        break;
      }
      next_stop_check = now() + stop_interval;
    }
    double wait = std::min(left, 60.0);
    if (stop != nullptr) wait = std::min(wait, std::max(0.0, next_stop_check - start));
    pollfd watched[2];
    nfds_t count = 0;
    if (pipe_open) watched[count++] = {report_fd, POLLIN, 0};
    if (exited >= 0) watched[count++] = {exited, POLLIN, 0};
    if (!polling || count == 0) {
      if (pipe_open) pipe_open = drain(report_fd, end.report);
      if (has_ended(pid)) {
        drain(report_fd, end.report);  // all it wrote before it ended
        break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.005)));
      continue;
    }
    const int ready = poll(watched, count, static_cast<int>(wait * 1000 + 1));
    if (ready < 0 && errno != EINTR) polling = false;
    if (ready <= 0) continue;
    if (pipe_open && watched[0].revents != 0) pipe_open = drain(report_fd, end.report);
    if (exited >= 0 && watched[count - 1].revents != 0) {
      drain(report_fd, end.report);  // all it wrote before it ended
      break;
    }
  }
  if (exited >= 0) close(exited);
  rusage usage{};
  pid_t waited;
  while ((waited = wait4(pid, &end.status, 0, &usage)) < 0 && errno == EINTR) {
  }
  // A host that ignores SIGCHLD has its children reaped for it: no status.
  end.known = waited == pid;
  end.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string signal_words(int number) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  const char *words = sigdescr_np(number);
#else
  const char *words = nullptr;
#endif
  return "signal " + std::to_string(number) +
         (words != nullptr ? " (" + std::string(words) + ")" : std::string());
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The shape of a layer of the page the report describes.
LayerShape shape_of(bool text_layer, const brellum::SplitReport &report,
                    const brellum::LayerSizes &sizes, std::uint64_t page_bytes) {
  return {text_layer ? 1u : report.depth, sizes.width, sizes.height, page_bytes};
}

// Whether the page the helper reports is one its file can hold, and each
// layer's pixels no larger than the page's can take; false with `why`.
bool layers_fit(const brellum::SplitReport &report, const brellum::LayerSizes &sizes,
                const Budget &budget, std::uint64_t page_bytes, std::string &why) {
  if (report.outcome != brellum::PageOutcome::split) return true;
  const unsigned bytes_per_pixel = report.depth / 8;
  if (std::uint64_t{sizes.width} * sizes.height * bytes_per_pixel > budget.decoded) {
    why = "a page larger than its file allows";
    return false;
  }
  const std::string pixels = std::to_string(sizes.width) + " x " + std::to_string(sizes.height);
  if (report.text.written &&
      sizes.text > layer_pixels_most_bytes(shape_of(true, report, sizes, page_bytes)))
    why = "a text layer larger than " + pixels + " pixels can need";
  else if (report.picture.written &&
           sizes.picture > layer_pixels_most_bytes(shape_of(false, report, sizes, page_bytes)))
    why = "a picture layer larger than " + pixels + " pixels can need";
  return why.empty();
}

// A layer the helper handed over: its memory file is sealed, now that the
// helper has ended, and must be as long as the report says. False with
// `outcome` saying why not; the page stands.
bool sealed_as_reported(int fd, std::uint64_t size, brellum::LayerOutcome &outcome) {
  constexpr int seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  struct stat st {};
  if (fcntl(fd, F_ADD_SEALS, seals) != 0 || fstat(fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    outcome = {false, "the decoder's account of the layer does not match its file", 0};
    return false;
  }
  return true;
}

// Encodes a layer from the pixels the helper handed over and puts it in
// place, or says why not.
void finish(brellum::LayerFile &file, bool asked, int pixels, const LayerShape &shape,
            brellum::LayerOutcome &outcome) {
  if (!asked) {
    outcome = {false, file.failure().reason, file.failure().error_number};
    return;
  }
  if (!outcome.written) return;  // the helper said why, or its file did not bear it out
  brellum::Bitmap layer;
  std::string why;
  if (!take_layer_pixels(pixels, shape, &layer, why)) {
    outcome = {false, "the decoder's pixels of the layer are not valid: " + why, 0};
    return;
  }
  outcome = brellum::encode_layer(layer.get(), shape.bits_per_pixel == 1, file.fd());
  if (!outcome.written) return;
  const brellum::Failure failure = file.finish();
  outcome = {failure.reason.empty(), failure.reason, failure.error_number};
}

double deadline_seconds(const Budget &budget) {
#ifdef WALLS_TEST_SWITCHES
  // Test builds only, whose hosts set no variables while they split.
  if (const char *seconds = std::getenv("WALLS_DEADLINE"))  // NOLINT(concurrency-mt-unsafe)
    return std::atof(seconds);
#endif
  return static_cast<double>(budget.wall_seconds);
}

}  // namespace

std::string find_helper(const std::vector<std::string> &folders) {
  std::vector<std::string> candidates;
  for (const std::string &folder : folders)
    if (!folder.empty()) candidates.push_back(folder + "/" + helper_name);
  const std::string folder = program_folder();
  if (!folder.empty()) {
    candidates.push_back(folder + "/" + helper_name);
    candidates.push_back(folder + "/" WALLS_HELPER_FROM_PROGRAM "/" + helper_name);
  }
  candidates.push_back(std::string(WALLS_HELPER_INSTALLED "/") + helper_name);
  for (const std::string &candidate : candidates)
    if (executable(candidate)) return candidate;
  return {};
}

JobEnd run_job(const std::string &program, const std::vector<std::string> &arguments,
               const int (&descriptors)[3], const Budget &budget) {
  JobEnd end;
  Pipe pipe;
  if (pipe.read < 0) {
    end.start_error = errno;
    end.start_reason = "cannot start the decoder: " + brellum::error_text(end.start_error);
    return end;
  }
  const int all[4] = {descriptors[0], descriptors[1], descriptors[2], pipe.write};
  const pid_t pid = start(program, arguments, all);
  const int start_error = errno;
  pipe.close_write();  // the helper's end: the pipe ends when the helper does
  if (pid < 0) {
    end.start_error = start_error;
    end.start_reason =
        "cannot start the decoder " + program + ": " + brellum::error_text(start_error);
    return end;
  }
  end.started = true;
  end.budget = budget;
  end.deadline = deadline_seconds(budget);
  const Registered registered(pid);
  wait_for(pid, pipe.read, end);
  return end;
}

bool JobEnd::clean() const {
  return !timed_out && !stopped && (!known || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

std::string JobEnd::reason(const std::string &why) const {
  if (stopped) return "the decoder was stopped";
  if (timed_out) return "the decoder took longer than " + seconds_text(deadline) + " seconds";
  if (known && WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    if (number == SIGXCPU ||
        (number == SIGKILL && cpu_seconds >= static_cast<double>(budget.cpu_seconds)))
      return "the decoder used up its " + std::to_string(budget.cpu_seconds) +
             " seconds of processor time";
    return "the decoder was killed by " + signal_words(number);
  }
  if (known && WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return std::string(why.empty() ? "the decoder failed after its report"
                                   : "the decoder ended without a report") +
           " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  return "the decoder's report is not valid: " + why;
}

brellum::SplitReport split_walled(const char *page, const char *text_path, const char *picture_path,
                                  const std::string &helper) {
  brellum::SplitReport report;
  const brellum::PageSource source(page);
  if (!source.is_open()) {
    report.reason = source.failure().reason;
    report.error_number = source.failure().error_number;
    return report;
  }
  brellum::LayerFile text(text_path), picture(picture_path);
  const Wanted wanted{text.fd() >= 0, picture.fd() >= 0, source.size()};
  const std::string program = helper.empty() ? find_helper() : helper;
  if (program.empty()) {
    report.reason = std::string("the decoder is not installed (") + helper_name + ")";
    return report;
  }
  // The helper hands over each layer's pixels in a memory file; the program
  // encodes them and writes every byte of the layers' files.
  const auto memory_file = [](bool wanted_layer, const char *name) {
    return Descriptor(wanted_layer ? memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING) : -1);
  };
  Descriptor text_pixels = memory_file(wanted.text, "text-pixels");
  Descriptor picture_pixels = memory_file(wanted.picture, "picture-pixels");
  if ((wanted.text && text_pixels.fd() < 0) || (wanted.picture && picture_pixels.fd() < 0)) {
    const int error = errno;
    report.reason = "cannot start the decoder: " + brellum::error_text(error);
    report.error_number = error;
    return report;
  }
  const std::string layers = std::string(wanted.text ? "t" : "-") + (wanted.picture ? "p" : "-");
  const int descriptors[3] = {source.descriptor(), text_pixels.fd(), picture_pixels.fd()};
  const JobEnd end = run_job(program, {program, "1", layers, std::to_string(getpid()), page},
                             descriptors, budget_for(source.size()));
  if (!end.started) {
    report.reason = end.start_reason;
    report.error_number = end.start_error;
    return report;
  }

  brellum::LayerSizes sizes;
  std::string why;
  const Budget budget = budget_for(source.size());
  const bool valid = decode_report(end.report, wanted, report, sizes, why) &&
                     layers_fit(report, sizes, budget, source.size(), why);
  if (!valid || !end.clean()) {
    report = {};
    report.reason = end.reason(why);
    return report;
  }
  if (report.outcome != brellum::PageOutcome::split) return report;
  const LayerShape text_shape = shape_of(true, report, sizes, source.size());
  const LayerShape picture_shape = shape_of(false, report, sizes, source.size());
  // Both layers' pixels are checked before either layer is put in place.
  for (const bool text_layer : {true, false}) {
    brellum::LayerOutcome &outcome = text_layer ? report.text : report.picture;
    const int fd = text_layer ? text_pixels.fd() : picture_pixels.fd();
    if (!outcome.written ||
        !sealed_as_reported(fd, text_layer ? sizes.text : sizes.picture, outcome))
      continue;
    if (!take_layer_pixels(fd, text_layer ? text_shape : picture_shape, nullptr, why)) {
      report = {};
      report.reason =
          end.reason(std::string(text_layer ? "the text" : "the picture") + " layer: " + why);
      return report;
    }
  }
  // Memory short while a layer is made costs that layer only.
  const auto finish_layer = [&](brellum::LayerFile &file, bool asked, Descriptor &pixels,
                                const LayerShape &shape, brellum::LayerOutcome &outcome) {
    try {
      finish(file, asked, pixels.fd(), shape, outcome);
    } catch (const std::bad_alloc &) {
      outcome = {false, "not enough memory for the layer's pixels", ENOMEM};
    }
    pixels.close_now();  // its memory goes before the next layer is made
  };
  finish_layer(text, wanted.text, text_pixels, text_shape, report.text);
  finish_layer(picture, wanted.picture, picture_pixels, picture_shape, report.picture);
  return report;
}

StopWhen::StopWhen(std::function<bool()> stop) : stop_(std::move(stop)), previous_(stop_check) {
  stop_check = &stop_;
}

StopWhen::~StopWhen() {
  stop_check = previous_;
}

void end_helpers() noexcept {
  for (std::atomic<pid_t> &slot : helpers) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGKILL);
  }
}

}  // namespace walls
