// A layer's file, from its creation beside the target to its place there.
// Nothing here reads or writes image data: whoever holds the descriptor
// writes the layer's bytes, in this process or in another one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "words/error_text.h"

namespace brellum {

// The file a save to `path` replaces: symbolic links are followed to their
// end, which need not exist yet. Empty with `error` set when the chain loops.
std::string follow_links(std::string path, Failure &error);

// The folder that holds `path`: "." for a bare name.
std::string directory_of(const std::string &path);

// A regular file (or a new one) is written to a file beside it that has no
// name at all where the file system allows (O_TMPFILE): a process killed
// before the layer is complete leaves nothing behind. Elsewhere it is a
// hidden `.NAME.XXXXXXXX`. Either replaces the target only once finish() has
// made it durable. A device or a FIFO is written where it is, from a file in
// memory, when finish() is called.
class LayerFile {
 public:
  // Follows `path`'s links and makes the file the layer is written to.
  explicit LayerFile(const char *path);
  // Whatever did not reach the target is closed and removed.
  ~LayerFile();
  LayerFile(const LayerFile &) = delete;
  LayerFile &operator=(const LayerFile &) = delete;

  // Why there is no file to write to; empty when there is one.
  const Failure &failure() const noexcept { return failure_; }
  // Where the layer's bytes go: read-write, seekable, at offset 0; -1 on failure.
  int fd() const noexcept { return fd_; }

  // The bytes in fd() are the whole layer: they replace the target, with the
  // mode (and owner, where it may be set) of the file replaced, or those of a
  // new file; the layer reaches the disk before its name does, and the folder
  // after it. When only the folder's sync fails, the layer is in place but
  // the save is reported as failed. No failure, or why not.
  Failure finish();

 private:
  enum class Kind { unnamed, named, in_place };

  Failure create_beside();
  Failure put_in_place();
  Failure write_in_place();

  Failure failure_;
  Kind kind_ = Kind::unnamed;
  std::string target_;
  std::string name_;  // the named file beside the target, while it exists
  int slot_ = -1;     // its record for remove_temporary_files
  int fd_ = -1;
  bool replacing_ = false;
  mode_t mode_ = 0;  // what the layer's file is given
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

// Removes every named file a save is writing at this moment. Safe to call
// from a signal handler: a program that is interrupted calls it, then dies.
void remove_temporary_files() noexcept;

// An interrupted program (SIGINT, SIGTERM, SIGHUP) runs `first` when given,
// removes the temporary files, then dies of the signal as it would have
// without the handler. A signal ignored by whoever started it (nohup) stays
// ignored. `first` must be safe in a signal handler.
void remove_temporary_files_on_interrupt(void (*first)() noexcept = nullptr);

}  // namespace brellum
