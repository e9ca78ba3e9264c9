// Byte-level delta of one buffer against another: bsdiff-style approximate matching on
// a suffix array of the old bytes (libdivsufsort), as one piece of a payload block
// (format/delta_format.h) in raw, not yet coded, streams. Slow and greedy by design; apply
// stays lean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixo::engine {

// The four streams of a block, raw; pieces append to them in order.
struct RawStreams {
  std::string control, runs, bytes, extra;
  size_t size() const { return control.size() + runs.size() + bytes.size() + extra.size(); }
};

// Old bytes indexed for matching: their suffix array (libdivsufsort, n <= 2^31 - 1 bytes),
// where the suffixes of each first two bytes begin in it, and a bit per hash of which 8-byte
// strings occur. Memory: about 4.5 to 5 bytes per old byte. Points at the bytes, which must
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
  // False only when no old 8-byte string equals the first 8 bytes of `target`.
  bool MayOccur(const unsigned char* target, int64_t targetSize) const;

 private:
  uint64_t SeedHash(const unsigned char* p) const;

  const unsigned char* data_ = nullptr;
  int64_t size_ = 0;
  std::vector<int32_t> sa_;
  std::vector<int32_t> pairStart_;  // 65537 entries, or none for a small file
  std::vector<uint64_t> seeds_;
  int seedShift_ = 64;
};

// Appends the piece that produces `newData` (not empty) from `old` (a window of the old
// file that starts at file offset `oldBase`, or the whole file; empty for an added file)
// to `out`.
void DiffPiece(const OldIndex& old, uint64_t oldBase, const unsigned char* newData, size_t newSize,
               RawStreams* out);

}  // namespace ixo::engine
