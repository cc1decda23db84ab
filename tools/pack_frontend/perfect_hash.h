// Builds the displacement table of a minimal perfect hash over a key set,
// using the slot rule of common/siphash.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace zl::pack {

struct PhfPair {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<PhfPair> disps;  // bucket order
  // slot_to_key[slot] is the index into the key list that lands there.
  std::vector<std::size_t> slot_to_key;
};

// Deterministic: the same keys always give the same table. Fails when keys
// repeat or when no hash key tried works.
Result<PerfectHash> build_perfect_hash(std::span<const std::string> keys);

}  // namespace zl::pack
