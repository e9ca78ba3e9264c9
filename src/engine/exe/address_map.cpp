/*
 * Builds a bijection between new and old 32-bit offsets from aligned ranges, evaluates it in both
 * directions, and reads and writes its serialized form. Make sorts the ranges by new start and
 * precomputes, for each range, how many unmatched offsets lie in front of it on each side. It also
 * builds a permutation into old order and a bucket table over old starts, and every lookup depends
 * on these. A lookup finds the last range starting at or before the offset and shifts the offset
 * if it falls inside. Otherwise it turns the offset into its rank among the unmatched offsets and
 * binary-searches the other side's gaps for the unmatched offset of that rank. DecodeAlignment
 * bounds every field by the file sizes, and Make then checks that the ranges are disjoint.
 */
#include "exe/address_map.h"

#include <algorithm>

#include "format/byte_reader.h"
#include "format/delta_format.h"

namespace ixo::engine {

std::optional<AddressMap> AddressMap::Make(std::vector<AlignedRange> ranges) {
  AddressMap map;
  std::sort(ranges.begin(), ranges.end(),
            [](const AlignedRange& a, const AlignedRange& b) { return a.newStart < b.newStart; });
  uint64_t newEnd = 0, matched = 0;
  map.newGap_.reserve(ranges.size());
  for (const AlignedRange& r : ranges) {
    // A range must be non-empty and end at or before 2^32 on the old side; the 64-bit sum keeps
    // the end from wrapping.
    if (r.length == 0 || uint64_t{r.oldStart} + r.length > (uint64_t{1} << 32)) return std::nullopt;
    // Because the ranges are sorted by newStart, a start below the previous end means two ranges
    // overlap on the new side.
    if (r.newStart < newEnd || uint64_t{r.newStart} + r.length > (uint64_t{1} << 32)) return std::nullopt;
    // matched counts the offsets of all earlier ranges, so the difference is the number of
    // unmatched new offsets in front; ranges at new 10 (length 10) and 40 give gaps 10 and 30.
    map.newGap_.push_back(static_cast<uint32_t>(r.newStart - matched));
    newEnd = uint64_t{r.newStart} + r.length;
    matched += r.length;
  }
  // The gaps are counted in 32 bits: refuse a map that matches every offset.
  if (matched > UINT32_MAX) return std::nullopt;

  map.byOld_.resize(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) map.byOld_[i] = static_cast<uint32_t>(i);
  std::sort(map.byOld_.begin(), map.byOld_.end(),
            [&](uint32_t a, uint32_t b) { return ranges[a].oldStart < ranges[b].oldStart; });
  uint64_t oldEnd = 0;
  matched = 0;
  map.oldGap_.reserve(ranges.size());
  for (uint32_t index : map.byOld_) {
    const AlignedRange& r = ranges[index];
    // Sorted by oldStart, a start below the previous end means an overlap on the old side.
    if (r.oldStart < oldEnd) return std::nullopt;
    map.oldGap_.push_back(static_cast<uint32_t>(r.oldStart - matched));
    oldEnd = uint64_t{r.oldStart} + r.length;
    matched += r.length;
  }
  if (!ranges.empty()) {
    // About two buckets per range, at most 2^16 of them.
    const uint64_t lastStart = ranges[map.byOld_.back()].oldStart;
    // Example: 3 ranges give 8 buckets, and a last old start of 1000 gives oldShift_ 7, since 1000
    // >> 7 = 7 < 8.
    size_t buckets = 1;
    while (buckets < 2 * ranges.size() && buckets < (size_t{1} << 16)) buckets *= 2;
    while ((lastStart >> map.oldShift_) >= buckets) ++map.oldShift_;
    // The extra entry covers starts at or behind buckets << oldShift_, where no range starts, so
    // it equals the range count and closes the last bucket's search.
    map.oldFirst_.resize(buckets + 1);
    size_t j = 0;
    for (size_t b = 0; b <= buckets; ++b) {
      const uint64_t start = uint64_t{b} << map.oldShift_;
      while (j < ranges.size() && ranges[map.byOld_[j]].oldStart < start) ++j;
      map.oldFirst_[b] = static_cast<uint32_t>(j);
    }
  }
  // The move happens only after both passes, because they read the ranges through byOld_.
  map.byNew_ = std::move(ranges);
  map.matched_ = matched;
  return map;
}

size_t AddressMap::NewAtOrBefore(uint32_t x, size_t from) const {
  const auto it = std::upper_bound(byNew_.begin() + static_cast<ptrdiff_t>(from), byNew_.end(), x,
                                   [](uint32_t v, const AlignedRange& r) { return v < r.newStart; });
  return static_cast<size_t>(it - byNew_.begin());
}

uint32_t AddressMap::Forward(uint32_t x) const { return ForwardAt(x, NewAtOrBefore(x, 0)); }

uint32_t AddressMap::Forward(uint32_t x, Cursor* cursor) const {
  size_t after = cursor->after;
  // The cursor is reused only when x has not fallen below the start of the cursor's range;
  // otherwise a full search runs.
  if (after > byNew_.size() || (after > 0 && byNew_[after - 1].newStart > x)) {
    after = NewAtOrBefore(x, 0);
  } else {
    // A few steps on; a far jump searches.
    for (int steps = 0; after < byNew_.size() && byNew_[after].newStart <= x; ++after) {
      // After seven single steps, the eighth becomes a binary search starting from the current
      // position.
      if (++steps == 8) {
        after = NewAtOrBefore(x, after);
        break;
      }
    }
  }
  cursor->after = after;
  return ForwardAt(x, after);
}

uint32_t AddressMap::Backward(uint32_t y, const Cursor& near) const {
  if (near.after > 0 && near.after <= byNew_.size()) {
    const AlignedRange& r = byNew_[near.after - 1];
    // Unsigned wraparound lets one comparison test oldStart <= y < oldStart + length.
    if (y - r.oldStart < r.length) return r.newStart + (y - r.oldStart);
  }
  return Backward(y);
}

// Example, one range new [10,20) to old [0,10): Forward(5) finds no range, so the rank is 5, j is
// 0, and the result is 5 + 10 = 15; Forward(25) gets rank 15 and maps to 25.
uint32_t AddressMap::ForwardAt(uint32_t x, size_t after) const {
  uint32_t unmatched = x;  // rank of x among the unmatched new offsets
  if (after > 0) {
    // The last range that starts at or before x.
    const size_t i = after - 1;
    const AlignedRange& r = byNew_[i];
    // The same wraparound test as in Backward.
    if (x - r.newStart < r.length) return r.oldStart + (x - r.newStart);
    // Every range up to i lies wholly in front of x.
    unmatched = x - (r.newStart + r.length - newGap_[i]);
  }
  // The old ranges with at most `unmatched` unmatched offsets in front lie wholly in front of
  // the unmatched old offset of that rank.
  const auto jt = std::upper_bound(oldGap_.begin(), oldGap_.end(), unmatched);
  // No old range lies in front of this rank, so the unmatched old offset equals the rank.
  if (jt == oldGap_.begin()) return unmatched;
  const size_t j = static_cast<size_t>(jt - oldGap_.begin()) - 1;
  const AlignedRange& r = byNew_[byOld_[j]];
  // The sum in parentheses is the number of matched old offsets through range j; adding it turns
  // the rank back into an offset.
  return unmatched + (r.oldStart + r.length - oldGap_[j]);
}

size_t AddressMap::OldAtOrBefore(uint32_t y) const {
  if (byOld_.empty()) return 0;
  const uint64_t b = y >> oldShift_;
  // A bucket past the table lies behind every range start, so every range counts.
  if (b + 1 >= oldFirst_.size()) return byOld_.size();
  // Only bucket b is searched, because every earlier range starts below b << oldShift_, which is
  // at most y.
  const auto it = std::upper_bound(byOld_.begin() + oldFirst_[b], byOld_.begin() + oldFirst_[b + 1], y,
                                   [&](uint32_t v, uint32_t index) { return v < byNew_[index].oldStart; });
  return static_cast<size_t>(it - byOld_.begin());
}

uint32_t AddressMap::Backward(uint32_t y) const {
  const size_t atOrBefore = OldAtOrBefore(y);
  uint32_t unmatched = y;
  if (atOrBefore > 0) {
    const size_t j = atOrBefore - 1;
    const AlignedRange& r = byNew_[byOld_[j]];
    if (y - r.oldStart < r.length) return r.newStart + (y - r.oldStart);
    unmatched = y - (r.oldStart + r.length - oldGap_[j]);
  }
  const auto jt = std::upper_bound(newGap_.begin(), newGap_.end(), unmatched);
  if (jt == newGap_.begin()) return unmatched;
  const size_t i = static_cast<size_t>(jt - newGap_.begin()) - 1;
  const AlignedRange& r = byNew_[i];
  return unmatched + (r.newStart + r.length - newGap_[i]);
}

uint64_t AddressMap::MatchedOldBelow(uint64_t y) const {
  // The comparator finds the first range with oldStart >= y, so j is the last range starting below
  // y.
  const auto it = std::upper_bound(byOld_.begin(), byOld_.end(), y,
                                   [&](uint64_t v, uint32_t index) { return v <= byNew_[index].oldStart; });
  if (it == byOld_.begin()) return 0;
  const size_t j = static_cast<size_t>(it - byOld_.begin()) - 1;
  const AlignedRange& r = byNew_[byOld_[j]];
  // oldStart - oldGap_[j] is the number of offsets matched before range j; with old [0,10) alone,
  // y = 4 gives 4 and y = 100 gives 10.
  return (r.oldStart - oldGap_[j]) + std::min<uint64_t>(r.length, y - r.oldStart);
}

std::string EncodeAlignment(const AddressMap& map, int64_t tailShift) {
  std::string out;
  PutVarint(&out, ZigZag(tailShift));
  PutVarint(&out, map.ranges().size());
  int64_t newEnd = 0, oldEnd = 0;
  for (const AlignedRange& r : map.ranges()) {
    // The new-side gap is never negative because the ranges are sorted and disjoint; the old side
    // can go backward, hence the zigzag.
    PutVarint(&out, static_cast<uint64_t>(r.newStart - newEnd));
    PutVarint(&out, ZigZag(r.oldStart - oldEnd));
    PutVarint(&out, r.length);
    newEnd = int64_t{r.newStart} + r.length;
    oldEnd = int64_t{r.oldStart} + r.length;
  }
  return out;
}

std::optional<AddressMap> DecodeAlignment(const unsigned char* data, size_t size, uint64_t oldSize,
                                          uint64_t newSize, int64_t* tailShift) {
  if (oldSize > UINT32_MAX || newSize > UINT32_MAX) return std::nullopt;
  ByteReader in(data, size);
  uint64_t zigzagShift = 0, count = 0;
  if (!in.ReadVarint(&zigzagShift)) return std::nullopt;
  const int64_t shift = UnZigZag(zigzagShift);
  if (shift > int64_t{UINT32_MAX} || shift < -int64_t{UINT32_MAX}) return std::nullopt;
  // Each range takes at least 3 bytes: the count cannot ask for more than the input holds.
  if (!in.ReadVarint(&count) || count > kMaxAlignedRanges || count > in.remaining() / 3) return std::nullopt;
  std::vector<AlignedRange> ranges;
  ranges.reserve(static_cast<size_t>(count));
  uint64_t newEnd = 0, oldEnd = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, zigzag = 0, length = 0;
    if (!in.ReadVarint(&gap) || !in.ReadVarint(&zigzag) || !in.ReadVarint(&length)) return std::nullopt;
    // Checked one by one, so that no sum below can wrap.
    if (gap > newSize - newEnd || length == 0 || length > newSize - newEnd - gap) return std::nullopt;
    const uint64_t newStart = newEnd + gap;
    const int64_t delta = UnZigZag(zigzag);
    // -(delta + 1) avoids negating INT64_MIN; a negative delta is refused when it would put
    // oldStart below 0.
    if (delta < 0 ? static_cast<uint64_t>(-(delta + 1)) >= oldEnd : static_cast<uint64_t>(delta) > oldSize - oldEnd) {
      return std::nullopt;
    }
    // For a negative delta, the unsigned sum wraps modulo 2^64 to oldEnd minus its magnitude.
    const uint64_t oldStart = oldEnd + static_cast<uint64_t>(delta);
    if (length > oldSize - oldStart) return std::nullopt;
    ranges.push_back({static_cast<uint32_t>(newStart), static_cast<uint32_t>(oldStart), static_cast<uint32_t>(length)});
    newEnd = newStart + length;
    oldEnd = oldStart + length;
  }
  // The bytes must end exactly with the last range.
  if (in.remaining() != 0) return std::nullopt;
  std::optional<AddressMap> map = AddressMap::Make(std::move(ranges));
  // tailShift is written only when Make accepts the ranges.
  if (map) *tailShift = shift;
  return map;
}

}  // namespace ixo::engine
