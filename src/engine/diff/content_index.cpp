/*
 * Samples content-defined anchors from bytes with a gear rolling hash and finds the old file
 * sharing the most of them with a new one. ContentAnchors keeps each hash whose top `bits` are
 * clear, optionally filtered through an AnchorSet, and AnchorBits picks `bits` from the old bytes'
 * total. ContentIndex sorts (anchor, file) pairs so Best can count votes per file by binary
 * search. The gear table is built once and shared by every call.
 */
#include "diff/content_index.h"

#include <algorithm>
#include <array>
#include <map>

namespace ixo::engine {

namespace {

// A gear hash: h = 2h + table[byte]. Bit k of h depends on the last k + 1 bytes only, so
// the top bits sum up the last 64 bytes and the hash forgets everything before them.
const std::array<uint64_t, 256>& GearTable() {
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    uint64_t x = 0x6a09e667f3bcc908ull;  // splitmix64 from a fixed seed
    for (uint64_t& v : t) {
      uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

constexpr size_t kWindow = 64;

}  // namespace

AnchorSet::AnchorSet(const std::vector<uint64_t>& anchors) {
  // A power of two, at least 16 and at least twice the anchor count, so `mask_` indexes slots and
  // the table stays at most half full; 20 anchors give 64 slots.
  size_t slots = 16;
  while (slots < anchors.size() * 2) slots <<= 1;
  table_.assign(slots, 0);
  mask_ = slots - 1;
  for (const uint64_t a : anchors) {
    // Zero marks an empty slot, so a zero anchor is kept in a flag instead.
    if (a == 0) {
      hasZero_ = true;
      continue;
    }
    uint64_t slot = a & mask_;
    while (table_[slot] != 0 && table_[slot] != a) slot = (slot + 1) & mask_;
    table_[slot] = a;
  }
}

std::vector<uint64_t> ContentAnchors(const unsigned char* data, size_t n, unsigned bits, const AnchorSet* only) {
  std::vector<uint64_t> out;
  // Without one full window no hash is ever checked.
  if (n < kWindow) return out;
  bits = std::clamp(bits, 1u, 32u);
  const std::array<uint64_t, 256>& gear = GearTable();
  const int shift = 64 - static_cast<int>(bits);
  uint64_t h = 0;
  // Primes the hash with the first 63 bytes, so the first check covers a full window.
  for (size_t i = 0; i < kWindow - 1; ++i) h = (h << 1) + gear[data[i]];
  for (size_t i = kWindow - 1; i < n; ++i) {
    h = (h << 1) + gear[data[i]];
    if ((h >> shift) == 0 && (!only || only->Contains(h))) out.push_back(h);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

unsigned AnchorBits(uint64_t totalBytes, uint64_t maxAnchors) {
  unsigned bits = 5;
  while (bits < 32 && (totalBytes >> bits) > maxAnchors) ++bits;
  return bits;
}

ContentIndex::ContentIndex(const std::vector<std::vector<uint64_t>>& files) {
  size_t total = 0;
  for (const auto& f : files) total += f.size();
  entries_.reserve(total);
  for (size_t id = 0; id < files.size(); ++id) {
    for (uint64_t a : files[id]) entries_.emplace_back(a, static_cast<uint32_t>(id));
  }
  std::sort(entries_.begin(), entries_.end());
}

std::optional<uint32_t> ContentIndex::Best(const std::vector<uint64_t>& anchors, size_t minShared,
                                           size_t maxFiles) const {
  std::map<uint32_t, size_t> votes;
  for (uint64_t a : anchors) {
    // Ids 0 and UINT32_MAX bracket every entry of anchor `a`.
    const auto lo = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(a, uint32_t{0}));
    const auto hi = std::upper_bound(lo, entries_.end(), std::make_pair(a, UINT32_MAX));
    if (static_cast<size_t>(hi - lo) > maxFiles) continue;
    for (auto it = lo; it != hi; ++it) ++votes[it->second];
  }
  std::optional<uint32_t> best;
  size_t most = 0;
  for (const auto& [id, count] : votes) {  // ascending ids: a tie keeps the lowest
    if (count >= minShared && count > most) best = id, most = count;
  }
  return best;
}

}  // namespace ixo::engine
