// SipHash with 128-bit output, and the perfect-hash slot rule built on it.
// The front-end packer compiles this file too, so the table it writes and
// the lookup at run time can never disagree on a slot.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zl {

// SipHash-c-d with 128-bit output; bytes are read little-endian and the
// result is {first 64-bit half, second 64-bit half}.
template <int C, int D>
std::array<std::uint64_t, 2> siphash_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

extern template std::array<std::uint64_t, 2> siphash_128<1, 3>(std::uint64_t, std::uint64_t,
                                                               std::string_view);
extern template std::array<std::uint64_t, 2> siphash_128<2, 4>(std::uint64_t, std::uint64_t,
                                                               std::string_view);

inline std::array<std::uint64_t, 2> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash_128<1, 3>(k0, k1, data);
}

// The three 32-bit values a perfect-hash table derives from one key.
struct PhfHashes {
  std::uint32_t g;   // picks the displacement pair
  std::uint32_t f1;  // scaled by d1
  std::uint32_t f2;  // added as is
};

inline PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key) {
  auto [h1, h2] = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
          static_cast<std::uint32_t>(h2)};
}

// Slot of a key given its bucket's displacement pair; wraps at 2^32 first.
inline std::uint32_t phf_slot(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t entries) {
  std::uint32_t mixed = d2 + h.f1 * d1 + h.f2;
  return mixed % entries;
}

}  // namespace zl
