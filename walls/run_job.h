// Running the walled helper once: the part every kind of job shares. The
// helper gets the page, two slots of its job's own and the report's pipe
// (descriptors 3 to 6); what it sends is for the job to check.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "budget.h"

namespace walls {

// A descriptor of one's own, closed when it goes (-1: none).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// How one run of the helper ended.
struct JobEnd {
  bool started = false;
  std::string start_reason;  // when not started
  int start_error = 0;
  std::string report;      // what came through the pipe, up to one byte past a report
  int status = 0;          // as waitpid gives it
  bool known = false;      // the status could be collected
  bool timed_out = false;  // ended by us, past its time
  bool stopped = false;    // ended by us, when the thread's StopWhen said so
  double cpu_seconds = 0;  // what it used
  Budget budget{};
  double deadline = 0;  // the seconds it had

  // Exited with status 0 (or was reaped by another), in time.
  bool clean() const;
  // Why the run brought no result: how the helper ended, else `why` the
  // report is not valid.
  std::string reason(const std::string &why) const;
};

// Starts `program` with `arguments` (the first is its name) and the
// descriptors page, slot 4 and slot 5 (-1: /dev/null), and waits for it
// within the budget's time. Safe to run on several threads at once.
JobEnd run_job(const std::string &program, const std::vector<std::string> &arguments,
               const int (&descriptors)[3], const Budget &budget);

}  // namespace walls
