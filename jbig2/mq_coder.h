// The MQ arithmetic coder and the integer coders built on it (T.88 Annexes
// A and E), encoder side only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brellum::jbig2 {

// One adaptive context: the probability state's index and the more probable
// symbol, packed as index * 2 + mps.
using MqContexts = std::vector<std::uint8_t>;

class MqEncoder {
 public:
  MqEncoder();
  void encode(std::uint8_t &context, int bit) noexcept;
  // Ends the code with the closing marker and hands the bytes over; the
  // coder starts afresh.
  std::string finish();

 private:
  void renormalise() noexcept;
  void byte_out() noexcept;

  std::uint32_t a_ = 0x8000;
  std::uint32_t c_ = 0;
  int ct_ = 12;
  // The first byte stands before the code and is dropped at the end.
  std::string out_;
};

// The integer procedures (IADH, IADW, IAEX, IADT, ...): each keeps its own
// 512 contexts.
class IntegerCoder {
 public:
  IntegerCoder() : contexts_(512, 0) {}
  void encode(MqEncoder &mq, std::int64_t value);
  void encode_oob(MqEncoder &mq);

 private:
  void bits(MqEncoder &mq, std::uint32_t &prev, std::uint64_t value, int count);
  MqContexts contexts_;
};

// The symbol-ID procedure IAID: a fixed number of bits down a binary tree.
class SymbolIdCoder {
 public:
  explicit SymbolIdCoder(int code_length)
      : length_(code_length), contexts_(std::size_t{1} << (code_length + 1), 0) {}
  void encode(MqEncoder &mq, std::uint32_t id);

 private:
  int length_;
  MqContexts contexts_;
};

}  // namespace brellum::jbig2
