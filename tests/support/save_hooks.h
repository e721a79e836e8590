// Stands in front of the C library's fsync, fdatasync and rename calls and of
// FreeImage's save to a handle, in the test program it is linked into: a test
// sees in which order a save makes its file durable and puts it in place,
// makes one of those calls fail, or acts in the middle of a save.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace save_hooks {

struct Call {
  enum Kind { sync, rename } kind;
  std::string path;     // absolute: the file or folder synced, or the renamed file
  std::string to;       // rename: the new name
  long long size = -1;  // sync of a regular file: its size at that moment
  // The file synced, or renamed: a layer may be synced before it has a name.
  unsigned long long inode = 0;
};

// Records the calls from now on, forgetting earlier ones.
void start_recording();
// The calls since start_recording; recording stops.
std::vector<Call> stop_recording();

// Asked before each recorded sync: an errno value makes the sync fail with
// it, 0 lets it run. Cleared by start_recording.
extern std::function<int(const Call &)> refuse_sync;

// Runs inside each save to a handle, after FreeImage has written the file
// (before it, when `before_writing` is set); it may throw. Empty: nothing.
extern std::function<void()> in_save;
extern bool before_writing;

}  // namespace save_hooks
