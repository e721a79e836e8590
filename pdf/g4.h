// The text layer as a CCITT Group 4 stream, encoded row by row in memory by
// libtiff, so that the whole layer never exists as a bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brellum::pdf {

class G4Encoder {
 public:
  G4Encoder(std::uint32_t width, std::uint32_t height);
  ~G4Encoder();
  G4Encoder(const G4Encoder &) = delete;
  G4Encoder &operator=(const G4Encoder &) = delete;

  // The next row, top first, as the pixel pass writes it: 1 = white, the
  // leftmost pixel in the highest bit. False once anything failed.
  bool add_row(const std::uint8_t *bits);

  // Whether any row added had a black pixel.
  bool any_black() const noexcept { return any_black_; }

  // The one strip of coded data, black coded as black: a reader's default
  // (a 0 bit for black once decoded) paints the text through an image mask.
  // Empty with `error` set when the encoder failed.
  std::string finish(std::string &error);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t row_ = 0;
  bool any_black_ = false;
};

}  // namespace brellum::pdf
