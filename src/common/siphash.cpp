/*
 * Hashes bytes under two 64-bit keys: the keys seed four state words, each 8-byte block is mixed
 * in with C rounds, then a final block with the tail and length, and D rounds come before each
 * output half.
 */
#include "common/siphash.h"

#include <bit>

namespace zl {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int N>
  void rounds() {
    for (int i = 0; i < N; ++i) round();
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  // Assembled by shifts, so host byte order and alignment do not matter; n must not exceed 8.
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

template <int C, int D>
std::array<std::uint64_t, 2> siphash_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // marks the 128-bit variant

  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.rounds<C>();
    s.v0 ^= m;
  }
  // The top byte is the length modulo 256, below it the 0 to 7 leftover bytes: "abc" gives
  // 0x0300000000636261.
  std::uint64_t last =
      (static_cast<std::uint64_t>(data.size()) << 56) | load_le(p + whole, data.size() - whole);
  s.v3 ^= last;
  s.rounds<C>();
  s.v0 ^= last;

  s.v2 ^= 0xee;
  s.rounds<D>();
  std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds<D>();
  std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

// The template body is visible only here, so another C, D pair needs its own instantiation to
// link.
template std::array<std::uint64_t, 2> siphash_128<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
template std::array<std::uint64_t, 2> siphash_128<2, 4>(std::uint64_t, std::uint64_t, std::string_view);

}  // namespace zl
