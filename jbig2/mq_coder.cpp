/*
 * Codes bits with the MQ arithmetic coder. Each `encode` call takes a one-byte context, the state
 * index shifted left with the more probable symbol in bit 0, narrows the interval (A, C), updates
 * the context in place and renormalises, writing bytes through `byte_out`. `IntegerCoder` and
 * `SymbolIdCoder` turn numbers into context-coded bits, each bit's context chosen by the bits
 * already sent. `finish` flushes C, appends the end marker and resets the coder for the next code.
 */
#include "mq_coder.h"

#include <utility>

namespace brellum::jbig2 {
namespace {

// One probability state: `qe` is the less probable symbol's share of the interval, `nmps` and
// `nlps` the next state after each symbol, and `swap` set where a less probable symbol flips which
// symbol is more probable.
struct QeRow {
  std::uint16_t qe;
  std::uint8_t nmps, nlps, swap;
};

// T.88 Table E.1.
constexpr QeRow kQe[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

}  // namespace

// A leading placeholder byte, so `byte_out` always has a last byte to carry into; `finish` removes
// it.
MqEncoder::MqEncoder() {
  out_.push_back('\0');
}

void MqEncoder::encode(std::uint8_t &context, int bit) noexcept {
  const int index = context >> 1;
  const int mps = context & 1;
  const QeRow &row = kQe[index];
  const std::uint32_t qe = row.qe;
  a_ -= qe;
  if (bit == mps) {
    // A still at least 0x8000: no renormalisation, and the context's state stays as it was.
    if (a_ & 0x8000) {
      c_ += qe;
      return;
    }
    // Conditional exchange: when A has fallen below Qe, the more probable symbol takes the larger
    // Qe part instead.
    if (a_ < qe)
      a_ = qe;
    else
      c_ += qe;
    context = static_cast<std::uint8_t>(row.nmps << 1 | mps);
  } else {
    if (a_ < qe)
      c_ += qe;
    else
      a_ = qe;
    context = static_cast<std::uint8_t>(row.nlps << 1 | (row.swap ? 1 - mps : mps));
  }
  renormalise();
}

void MqEncoder::renormalise() noexcept {
  // Doubles A until its top bit is 0x8000, a byte out whenever CT runs
  // out: all the shifts up to the next byte at once.
  int shifts = __builtin_clz(a_) - 16;
  while (shifts >= ct_) {
    a_ <<= ct_;
    c_ <<= ct_;
    shifts -= ct_;
    byte_out();
  }
  a_ <<= shifts;
  c_ <<= shifts;
  ct_ -= shifts;
}

void MqEncoder::byte_out() noexcept {
  auto last = [this]() -> std::uint8_t { return static_cast<std::uint8_t>(out_.back()); };
  if (last() != 0xFF) {
    // A carry out of C's byte bits goes into the last byte, never into an 0xFF one.
    if (c_ >= 0x8000000) {
      out_.back() = static_cast<char>(last() + 1);
      c_ &= 0x7FFFFFF;
    }
  }
  if (last() == 0xFF) {
    // A byte after 0xFF carries seven bits, so no marker can appear.
    out_.push_back(static_cast<char>(c_ >> 20));
    c_ &= 0xFFFFF;
    ct_ = 7;
  } else {
    out_.push_back(static_cast<char>(c_ >> 19));
    c_ &= 0x7FFFF;
    ct_ = 8;
  }
}

std::string MqEncoder::finish() {
  // Sets as many low bits as the interval allows, then pushes C out.
  const std::uint32_t top = c_ + a_;
  // If setting the low bits passes the interval's top, taking off 0x8000 brings C back inside it.
  c_ |= 0xFFFF;
  if (c_ >= top) c_ -= 0x8000;
  c_ <<= ct_;
  byte_out();
  c_ <<= ct_;
  byte_out();
  // 0xFF 0xAC closes the code; a last byte that is already 0xFF serves as the first of the two.
  if (static_cast<std::uint8_t>(out_.back()) != 0xFF) out_.push_back(static_cast<char>(0xFF));
  out_.push_back(static_cast<char>(0xAC));
  // Handed over without a copy: a page's code may be tens of megabytes.
  out_.erase(0, 1);
  std::string code = std::move(out_);
  out_.assign(1, '\0');
  a_ = 0x8000;
  c_ = 0;
  ct_ = 12;
  return code;
}

void IntegerCoder::bits(MqEncoder &mq, std::uint32_t &prev, std::uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    const int bit = static_cast<int>((value >> i) & 1);
    mq.encode(contexts_[prev], bit);
    // Past eight bits the context keeps bit 8 set and the last eight bits below it, so it stays
    // under 512.
    prev = prev < 256 ? (prev << 1 | static_cast<std::uint32_t>(bit))
                      : (((prev << 1 | static_cast<std::uint32_t>(bit)) & 511) | 256);
  }
}

void IntegerCoder::encode(MqEncoder &mq, std::int64_t value) {
  std::uint32_t prev = 1;
  const std::uint64_t magnitude =
      value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
  bits(mq, prev, value < 0 ? 1 : 0, 1);
  // Prefix, then offset: magnitude 10 gives sign 0, prefix bits 1 0, then 10 − 4 = 6 as 0110.
  if (magnitude < 4) {
    bits(mq, prev, 0, 1);
    bits(mq, prev, magnitude, 2);
  } else if (magnitude < 20) {
    bits(mq, prev, 2, 2);
    bits(mq, prev, magnitude - 4, 4);
  } else if (magnitude < 84) {
    bits(mq, prev, 6, 3);
    bits(mq, prev, magnitude - 20, 6);
  } else if (magnitude < 340) {
    bits(mq, prev, 14, 4);
    bits(mq, prev, magnitude - 84, 8);
  } else if (magnitude < 4436) {
    bits(mq, prev, 30, 5);
    bits(mq, prev, magnitude - 340, 12);
  } else {
    bits(mq, prev, 31, 5);
    bits(mq, prev, magnitude - 4436, 32);
  }
}

void IntegerCoder::encode_oob(MqEncoder &mq) {
  // Minus zero: sign 1, the shortest form, value 0.
  std::uint32_t prev = 1;
  bits(mq, prev, 1, 1);
  bits(mq, prev, 0, 1);
  bits(mq, prev, 0, 2);
}

void SymbolIdCoder::encode(MqEncoder &mq, std::uint32_t id) {
  std::uint32_t prev = 1;
  // `length_` bits, highest first; the context is 1 followed by the bits sent so far.
  for (int i = length_ - 1; i >= 0; --i) {
    const int bit = static_cast<int>((id >> i) & 1);
    mq.encode(contexts_[prev], bit);
    prev = prev << 1 | static_cast<std::uint32_t>(bit);
  }
}

}  // namespace brellum::jbig2
