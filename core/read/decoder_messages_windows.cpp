// FreeImage for Windows replaces its libtiff's warning and error handlers with
// empty ones and does not pass the errors on: there is nothing to route or
// mute, and nothing to capture. Damaged pages are refused by the page probe.
#include "read/decoder_messages.h"

namespace brellum {

DecoderMessages::DecoderMessages() : outer_(nullptr) {}

DecoderMessages::~DecoderMessages() = default;

void DecoderMessages::clear() noexcept {
  first_error_.clear();
  first_message_.clear();
  last_message_.clear();
}

bool DecoderMessages::routed_throughout() {
  return true;
}

void DecoderMessages::record_error(const char *, const char *) {}

}  // namespace brellum
