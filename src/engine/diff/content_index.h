// Old files by sampled content (builder only): an added file that no name ties to an old
// one may still be mostly an old file's bytes (a library with a new version in its name, a
// copied and edited script). Anchors are content-defined: positions where a rolling hash
// of the last 64 bytes has its top bits clear, so the same bytes give the same anchors
// wherever they sit in a file. The file sharing the most anchors with the new one is its
// candidate source; the builder keeps the delta only when it beats storing the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ixo::engine {

// A set of anchors, for collecting from the old files only those that the added files
// are looked up by: most old anchors are then dropped as they are found, and the index
// holds what it would hold for those lookups, in a fraction of the time and memory.
class AnchorSet {
 public:
  explicit AnchorSet(const std::vector<uint64_t>& anchors);  // any order, repeats allowed
  bool Contains(uint64_t anchor) const {
    if (anchor == 0) return hasZero_;
    // An anchor's low bits are uniform: they index an open-addressed table directly.
    for (uint64_t slot = anchor & mask_;; slot = (slot + 1) & mask_) {
      if (table_[slot] == anchor) return true;
      if (table_[slot] == 0) return false;
    }
  }

 private:
  std::vector<uint64_t> table_;  // at most half full; 0: empty
  uint64_t mask_ = 0;
  bool hasZero_ = false;
};

// The distinct anchors of data, sorted: one in about 2^bits positions, bits at least 1.
// With `only`, just those in it.
std::vector<uint64_t> ContentAnchors(const unsigned char* data, size_t n, unsigned bits,
                                     const AnchorSet* only = nullptr);

// The sampling that keeps an index of `totalBytes` of old files at about `maxAnchors`
// anchors: 1 in 32 positions at least.
unsigned AnchorBits(uint64_t totalBytes, uint64_t maxAnchors = 4u << 20);

class ContentIndex {
 public:
  // Each file's anchors (ContentAnchors), the file's id its index in `files`.
  explicit ContentIndex(const std::vector<std::vector<uint64_t>>& files);

  // The file sharing the most anchors with `anchors` (at least minShared; the lowest id on a
  // tie), or nullopt. Anchors found in more than maxFiles files (boilerplate) do not vote.
  std::optional<uint32_t> Best(const std::vector<uint64_t>& anchors, size_t minShared = 2,
                               size_t maxFiles = 64) const;

 private:
  std::vector<std::pair<uint64_t, uint32_t>> entries_;  // (anchor, file), sorted
};

}  // namespace ixo::engine
