// Captures what the TIFF decoder says while a pass runs on this thread.
//
// The decoder's message handlers are process-wide and print to standard error
// by default. While at least one capture is alive, a routing handler is in
// force: messages raised on a thread with a live capture are kept by that
// capture, and everything else goes to the host's handlers, which are put back
// when the last capture ends.
//
// The host may set its own handler at any moment, and the decoder then hands
// the captures' errors to it. Only a look at the handler in force tells: a
// step whose verdict rests on the messages asks routed_throughout() after it
// and is done again when they may have gone elsewhere. A handler set and the
// router put back between two looks cannot be seen.
#pragma once

#include <string>

namespace brellum {

class DecoderMessages {
 public:
  DecoderMessages();
  ~DecoderMessages();
  DecoderMessages(const DecoderMessages &) = delete;
  DecoderMessages &operator=(const DecoderMessages &) = delete;

  // Forget what was captured so far, to look at one step of the pass alone.
  void clear() noexcept;

  // True when every decoder error raised on this thread since the capture
  // began or was last cleared reached it. False when the host replaced the
  // router in between: the router is back in force (passing other threads'
  // messages to the host's new handler) and the step must be done again.
  bool routed_throughout();

  // True when the decoder reported an error about image data (as opposed to
  // complaints about tags or metadata, which it raises for ordinary pages).
  bool failed() const noexcept { return !first_error_.empty(); }
  const std::string &first_error() const noexcept { return first_error_; }
  // The first error of any kind, metadata included: why a file did not open.
  const std::string &first_message() const noexcept { return first_message_; }
  // The last one: when a file did not open, what made the decoder give up.
  const std::string &last_message() const noexcept { return last_message_; }

  // Called by the routing handler.
  void record_error(const char *module, const char *text);

 private:
  std::string first_error_;
  std::string first_message_;
  std::string last_message_;
  DecoderMessages *outer_;
  unsigned long replacements_seen_ = 0;
};

}  // namespace brellum
