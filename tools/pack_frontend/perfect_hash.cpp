/*
 * Searches for a hash key and per-bucket displacement pairs that send n keys to n distinct slots,
 * leaving none free. build_perfect_hash rejects duplicates, then gives try_build one generated
 * hash key after another until an attempt places every bucket.
 */
#include "perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "common/siphash.h"

namespace zl::pack {
namespace {

constexpr int kMaxHashKeys = 1000;
// An average, rounded up to whole buckets: 12 keys give (12 + 4) / 5 = 3 buckets.
constexpr std::size_t kKeysPerBucket = 5;

// splitmix64: a fixed seed keeps generated tables identical across builds.
std::uint64_t next_key(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One attempt with a given hash key; false when some bucket fits nowhere.
bool try_build(std::span<const std::string> keys, std::uint64_t hash_key, PerfectHash& out) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  // At least one bucket, so an empty key set avoids a modulo by zero and still yields one {0, 0}
  // pair.
  const std::size_t bucket_count =
      std::max<std::size_t>(1, (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket);

  std::vector<PhfHashes> hashes;
  hashes.reserve(keys.size());
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    hashes.push_back(phf_hashes(hash_key, keys[i]));
    buckets[hashes.back().g % bucket_count].push_back(i);
  }

  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets go first, while most slots are free. The stable sort keeps ties in bucket order,
  // which the repeatable output depends on.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot_to_key(keys.size(), kFree);
  std::vector<PhfPair> disps(bucket_count, PhfPair{0, 0});
  std::vector<std::uint32_t> slots;
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;  // sorted by size: the rest are empty too
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        slots.clear();
        for (std::size_t k : members) {
          std::uint32_t s = phf_slot(hashes[k], d1, d2, n);
          // A slot is refused if an earlier bucket holds it or another member of this bucket just
          // took it.
          if (slot_to_key[s] != kFree || std::find(slots.begin(), slots.end(), s) != slots.end()) break;
          slots.push_back(s);
        }
        // A short list means some member collided. Nothing has been written to slot_to_key yet, so
        // the next pair needs no undo.
        if (slots.size() != members.size()) continue;
        for (std::size_t i = 0; i < members.size(); ++i) slot_to_key[slots[i]] = members[i];
        disps[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  // Assigned only on success, so a failed attempt leaves out unchanged.
  out = {hash_key, std::move(disps), std::move(slot_to_key)};
  return true;
}

}  // namespace

Result<PerfectHash> build_perfect_hash(std::span<const std::string> keys) {
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    if (!seen.insert(k).second) return fail("duplicate key: " + k);
  }
  std::uint64_t state = 0x5a4c2d7068660001ULL;
  PerfectHash result;
  for (int attempt = 0; attempt < kMaxHashKeys; ++attempt) {
    // next_key advances state on each call, so every attempt works with the next key of the same
    // fixed sequence.
    if (try_build(keys, next_key(state), result)) return result;
  }
  return fail("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace zl::pack
