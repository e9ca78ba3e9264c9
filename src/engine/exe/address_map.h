// The alignment of a new file with its old version, and the bijection F it defines on the
// 32-bit offsets (arithmetic mod 2^32).
//
// An aligned range says "new bytes [newStart, newStart + length) correspond to old bytes
// [oldStart, oldStart + length)". The ranges are disjoint on each side. F maps an offset
// inside a range by that range's shift, and the offsets outside every range on the new side
// onto those outside every range on the old side, in order: the i-th unmatched new offset
// to the i-th unmatched old offset, both counted upward over the whole 32-bit space (the two
// complements have the same size). F is a bijection whatever the ranges are, so a
// transform built on F and F^-1 is exactly invertible even when the alignment is poor.
//
// Serialized form (the stage's side data, varints LEB128):
//   zigzag(tail shift)                    how far targets behind the end of the new file moved
//                                         (projection.h); at most 2^32 - 1 either way
//   count
//   count times, in increasing newStart:
//     newStart - previous newEnd          (the first: newStart)
//     zigzag(oldStart - previous oldEnd)  (the first: oldStart)
//     length                              (not 0)
// Every value is checked against the file sizes; the ranges must be disjoint on both sides
// and the bytes must end exactly with the last range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ixo::engine {

struct AlignedRange {
  uint32_t newStart = 0;
  uint32_t oldStart = 0;
  uint32_t length = 0;
};

// The most ranges a serialized alignment may hold: 24 bytes each in memory, 6 MiB in all.
inline constexpr size_t kMaxAlignedRanges = 1 << 18;

class AddressMap {
 public:
  // nullopt when a range is empty or runs past 2^32, or two ranges overlap on either side.
  static std::optional<AddressMap> Make(std::vector<AlignedRange> ranges);

  uint32_t Forward(uint32_t x) const;   // F
  uint32_t Backward(uint32_t y) const;  // F^-1

  // Where the last lookup of a caller that goes through the new side in order stood: its
  // next Forward starts from there instead of searching all ranges.
  struct Cursor {
    size_t after = 0;  // ranges that start at or before the last x
  };
  uint32_t Forward(uint32_t x, Cursor* cursor) const;
  // F^-1, trying first the range of the cursor's last x: a near branch lands there.
  uint32_t Backward(uint32_t y, const Cursor& near) const;

  // How many offsets below y (0 <= y <= 2^32) the ranges cover on the old side.
  uint64_t MatchedOldBelow(uint64_t y) const;
  // How many offsets the ranges cover (on each side).
  uint64_t matched() const { return matched_; }

  // Sorted by newStart.
  const std::vector<AlignedRange>& ranges() const { return byNew_; }

 private:
  AddressMap() = default;
  // F(x), where `after` ranges start at or before x.
  uint32_t ForwardAt(uint32_t x, size_t after) const;
  // How many ranges start at or before x on the new side; the first `from` of them do.
  size_t NewAtOrBefore(uint32_t x, size_t from) const;
  // How many ranges start at or before y on the old side.
  size_t OldAtOrBefore(uint32_t y) const;

  std::vector<AlignedRange> byNew_;
  // newGap_[i]: unmatched new offsets in front of byNew_[i].
  std::vector<uint32_t> newGap_;
  // byOld_[j]: index into byNew_ of the j-th range in old order; oldGap_[j]: unmatched old
  // offsets in front of it.
  std::vector<uint32_t> byOld_;
  std::vector<uint32_t> oldGap_;
  // oldFirst_[b]: how many ranges start on the old side in front of b << oldShift_, for
  // b = 0 .. oldFirst_.size() - 1; the last bucket lies behind every range. Narrows the
  // search of Backward to the ranges of one bucket.
  std::vector<uint32_t> oldFirst_;
  unsigned oldShift_ = 0;
  uint64_t matched_ = 0;
};

// The serialized form of the map's ranges and the tail shift.
std::string EncodeAlignment(const AddressMap& map, int64_t tailShift);

// Reads a serialized alignment of a new file of `newSize` bytes with an old file of
// `oldSize` bytes, and its tail shift into `tailShift`. nullopt (and `tailShift` untouched)
// on any malformed, out-of-range or overlapping input; reads nothing outside
// [data, data + size).
std::optional<AddressMap> DecodeAlignment(const unsigned char* data, size_t size, uint64_t oldSize,
                                          uint64_t newSize, int64_t* tailShift);

}  // namespace ixo::engine
