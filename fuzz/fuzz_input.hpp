// Reading a fuzzer's input bytes as choices: each call takes what it needs from the front
// and gives zeros once the bytes run out, so every input is a valid sequence of choices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korva::fuzz {

class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // A number in [0, n), n >= 1.
  std::size_t below(std::size_t n) {
    if (n <= 1) return 0;
    std::size_t v = byte();
    if (n > 256) v = (v << 8) | byte();
    return v % n;
  }

  bool flip() { return (byte() & 1) != 0; }

  // The bytes left, as text.
  std::string_view rest() {
    const std::string_view r(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return r;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace korva::fuzz
