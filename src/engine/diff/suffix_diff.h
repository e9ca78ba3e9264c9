// Byte-level delta of one buffer against another: bsdiff-style approximate matching on
// an index of the old bytes (hash chains, or a suffix array), as one piece of a payload block
// (format/delta_format.h) in raw, not yet coded, streams. Slow and greedy by design; apply
// stays lean.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ixo::engine {

// The four streams of a block, raw; pieces append to them in order.
struct RawStreams {
  std::string control, runs, bytes, extra;
  size_t size() const { return control.size() + runs.size() + bytes.size() + extra.size(); }
};

// A bit per hash of which 8-byte strings of some bytes occur (a Bloom filter with one hash,
// 4 to 8 bits per byte). Most scan positions of a changed region match nothing that long;
// a clear bit says so without a search.
class SeedFilter {
 public:
  SeedFilter() = default;  // holds nothing, and says every string may occur
  explicit SeedFilter(size_t bytes) {
    uint64_t bits = 64;
    shift_ = 58;
    while (bits < static_cast<uint64_t>(bytes) * 4) bits <<= 1, --shift_;
    bits_.assign(static_cast<size_t>(bits / 64), 0);
  }
  // `eight`: a string's 8 bytes as a little-endian load gives them.
  void Add(uint64_t eight) {
    const uint64_t h = Hash(eight);
    bits_[static_cast<size_t>(h >> 6)] |= uint64_t{1} << (h & 63);
  }
  bool MayHold(uint64_t eight) const {
    if (bits_.empty()) return true;
    const uint64_t h = Hash(eight);
    return (bits_[static_cast<size_t>(h >> 6)] >> (h & 63)) & 1;
  }

 private:
  uint64_t Hash(uint64_t eight) const { return (eight * 0x9E3779B97F4A7C15ull) >> shift_; }

  std::vector<uint64_t> bits_;
  int shift_ = 64;
};

// Old bytes indexed for matching: their suffix array (libdivsufsort, n <= 2^31 - 1 bytes),
// where the suffixes of each first two bytes begin in it, and a SeedFilter of its 8-byte
// strings. Memory: about 4.5 to 5 bytes per old byte. Points at the bytes, which must
// outlive it; built once, it serves any number of pieces on any number of threads.
class OldIndex {
 public:
  OldIndex() = default;  // no old bytes: the new bytes travel as they are
  OldIndex(const unsigned char* data, size_t size);

  const unsigned char* data() const { return data_; }
  int64_t size() const { return size_; }
  // Longest match (up to a cap) of `target` among the old suffixes; its length, and where
  // it starts in `*pos`.
  int64_t Longest(const unsigned char* target, int64_t targetSize, int64_t* pos) const;
  int64_t Longest(const unsigned char* target, int64_t targetSize, int64_t* pos, int64_t /*near*/) const {
    return Longest(target, targetSize, pos);
  }
  // False only when no old 8-byte string equals the first 8 bytes of `target`.
  bool MayOccur(const unsigned char* target, int64_t targetSize) const;

 private:
  const unsigned char* data_ = nullptr;
  int64_t size_ = 0;
  std::vector<int32_t> sa_;
  std::vector<int32_t> pairStart_;  // 65537 entries, or none for a small file
  SeedFilter seeds_;
};

// Old bytes indexed by the hash of their 8-byte strings, as an LZ77 coder's match finder
// does (the positions grouped by hash, each group the latest first), and a SeedFilter of
// them. Built in two passes over the bytes, several times faster than a suffix array. A
// search measures the current alignment, then at most 64 old strings with the target's
// hash, the latest first, and keeps the longest: close to the suffix array's answer, not
// always the same (a match of 8 bytes or more behind a large group can be missed). Memory: about 5.5 bytes per old byte (n <= 2^31 - 1 bytes). Points
// at the bytes, which must outlive it.
//
// Sampled (`sampleBits` > 0): only one string in 2^sampleBits is indexed, chosen by its
// content, so that a string is indexed wherever it occurs, old or new. A search finds a
// match from its first such string on, and the scan extends it backward; what is lost are
// the matches too short to hold one. Memory: about 6 / 2^sampleBits bytes per old byte.
class HashIndex {
 public:
  HashIndex(const unsigned char* data, size_t size, int sampleBits = 0);

  const unsigned char* data() const { return data_; }
  int64_t size() const { return size_; }
  bool sampled() const { return sampleBits_ > 0; }
  // `near`: the current alignment, which wins ties.
  int64_t Longest(const unsigned char* target, int64_t targetSize, int64_t* pos, int64_t near) const;
  // False when a search for `target` can find no more than the current alignment: its first
  // 8 bytes are not indexed (not among the old strings, or not sampled).
  bool MayOccur(const unsigned char* target, int64_t targetSize) const;

 private:
  bool Indexed(uint64_t eight) const;

  const unsigned char* data_ = nullptr;
  int64_t size_ = 0;
  int sampleBits_ = 0;
  int shift_ = 64;
  // The indexed strings' positions grouped by hash, each group the latest first: hash h's
  // are pos_[start_[h], start_[h + 1]). A search reads its candidates side by side, and an
  // entry costs its position alone.
  std::vector<uint32_t> start_;
  std::unique_ptr<int32_t[]> pos_;
  SeedFilter seeds_;  // of the indexed strings
};

// Old bytes indexed in consecutive parts, each a HashIndex of its own range and the
// kPartOverlap bytes behind it, so that the parts of a large file are built side by side on
// several threads. With that overlap a match that starts in a part is never cut short by
// its end: the parts find what one index of the whole would (up to ties). A search asks
// the part of the current alignment first, then each part whose seed filter admits a match
// longer than the best so far; the longest wins (the first asked among equals). Points at
// the bytes and the parts, which must outlive it.
constexpr size_t kPartOverlap = 4 << 10;  // the longest match a search measures

class PartedIndex {
 public:
  struct Part {
    const HashIndex* index;  // over data + offset: the part's range and the overlap behind it
    int64_t offset;
  };
  // The parts' ranges cover [0, size) in order, without gaps; each index ends at the next
  // range's start plus kPartOverlap, or at `size`.
  PartedIndex(const unsigned char* data, int64_t size, std::vector<Part> parts);

  const unsigned char* data() const { return data_; }
  int64_t size() const { return size_; }
  // `near`: where the match is most likely (the current alignment); its part is asked first.
  int64_t Longest(const unsigned char* target, int64_t targetSize, int64_t* pos, int64_t near) const;
  bool MayOccur(const unsigned char* target, int64_t targetSize) const;

 private:
  const unsigned char* data_;
  int64_t size_;
  std::vector<Part> parts_;
};

// Appends the piece that produces `newData` (not empty) from `old` (a window of the old
// file that starts at file offset `oldBase`, or the whole file; empty for an added file)
// to `out`.
void DiffPiece(const OldIndex& old, uint64_t oldBase, const unsigned char* newData, size_t newSize,
               RawStreams* out);
void DiffPiece(const PartedIndex& old, uint64_t oldBase, const unsigned char* newData, size_t newSize,
               RawStreams* out);
void DiffPiece(const HashIndex& old, uint64_t oldBase, const unsigned char* newData, size_t newSize,
               RawStreams* out);

}  // namespace ixo::engine
