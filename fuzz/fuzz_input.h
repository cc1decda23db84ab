// The framing of the structured fuzz inputs, read by the targets and written
// by the seed maker: fields one after another, numbers little-endian, byte
// strings behind a 16-bit length. A short input reads as zeros and empty
// strings, so every byte string is a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zl::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }

  template <class Int>
  Int number() {
    Int value = 0;
    for (std::size_t i = 0; i < sizeof(Int) && !rest_.empty(); ++i) {
      value =
          static_cast<Int>(value | (static_cast<Int>(static_cast<unsigned char>(rest_.front())) << (8 * i)));
      rest_.remove_prefix(1);
    }
    return value;
  }
  std::uint8_t u8() { return number<std::uint8_t>(); }
  std::uint16_t u16() { return number<std::uint16_t>(); }
  std::uint32_t u32() { return number<std::uint32_t>(); }
  bool flag() { return (u8() & 1) != 0; }

  std::string_view bytes(std::size_t n) {
    const std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }
  // A byte string behind its 16-bit length.
  std::string_view text() { return bytes(u16()); }
  // Everything not read yet.
  std::string_view rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

class Output {
 public:
  template <class Int>
  Output& number(Int value) {
    for (std::size_t i = 0; i < sizeof(Int); ++i)
      out_.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
    return *this;
  }
  Output& u8(std::uint8_t v) { return number(v); }
  Output& u16(std::uint16_t v) { return number(v); }
  Output& u32(std::uint32_t v) { return number(v); }
  Output& flag(bool v) { return u8(v ? 1 : 0); }
  Output& bytes(std::string_view b) {
    out_.append(b);
    return *this;
  }
  Output& text(std::string_view b) {
    u16(static_cast<std::uint16_t>(b.size()));
    return bytes(b.substr(0, 0xFFFF));
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

}  // namespace zl::fuzz
