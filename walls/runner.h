// The program's side of the walls. It opens the page and makes the layers'
// files, starts the walled helper with nothing but those descriptors, waits
// for it, checks its report and puts the layers in place. It never parses a
// byte of the page. Linux only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "split/split_layers.h"

namespace walls {

// The helper's file name.
constexpr const char *helper_name = "splitlayers-walled";

// Where the helper is: in the caller's `folders` first, in order, then
// beside the running program (a build tree), then where it is installed
// relative to the program, then where it is installed. Empty when it is in
// none of them.
std::string find_helper(const std::vector<std::string> &folders = {});

// Splits the page at `page` into `text_path` and `picture_path` as
// split_layers does, with the decoding in the helper at `helper` (empty:
// find_helper()). A helper that cannot start, dies, runs past its time or
// sends no valid report leaves the page unreadable, saying which, and no
// file behind. Its words come back without control characters. Safe to run
// on several threads at once.
brellum::SplitReport split_walled(const char *page, const char *text_path, const char *picture_path,
                                  const std::string &helper = {});

// While one stands, the helpers this thread waits for (split_walled, the
// PDF writer's pages) are ended as soon as `stop` returns true, which is
// asked about every tenth of a second on this thread; the page is left
// unread, "the decoder was stopped". For callers that cannot end helpers from
// a signal handler (Python, whose handlers run only between its own steps).
class StopWhen {
 public:
  explicit StopWhen(std::function<bool()> stop);
  ~StopWhen();
  StopWhen(const StopWhen &) = delete;
  StopWhen &operator=(const StopWhen &) = delete;

 private:
  std::function<bool()> stop_;
  const std::function<bool()> *previous_;
};

// Ends every helper that is running now. Safe to call from a signal handler.
void end_helpers() noexcept;

}  // namespace walls
