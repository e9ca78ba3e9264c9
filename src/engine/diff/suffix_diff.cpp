#include "diff/suffix_diff.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>

#include "format/byte_reader.h"
#include "format/delta_format.h"

namespace ixo::engine {

namespace {

int64_t MatchLength(const unsigned char* a, int64_t aLen, const unsigned char* b, int64_t bLen) {
  const int64_t n = std::min(aLen, bLen);
  int64_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Matches are measured up to this length. On repetitive data (long runs of zeros are
// common in game files) every comparison of the search would otherwise run to the end of
// the run, at every scan position: quadratic time. A longer match is found again, piece
// by piece, from where the last one stopped, so the delta is the same.
constexpr int64_t kMatchCap = 4 << 10;

// Longest match (up to kMatchCap) of `target` among the suffixes sa[lo..hi], by binary
// search on their order.
int64_t Search(const std::vector<int32_t>& sa, const unsigned char* old, int64_t oldSize, const unsigned char* target,
               int64_t targetSize, int64_t lo, int64_t hi, int64_t* pos) {
  targetSize = std::min(targetSize, kMatchCap);
  while (hi - lo >= 2) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int64_t s = sa[mid];
    const int64_t n = std::min(oldSize - s, targetSize);
    const int cmp = std::memcmp(old + s, target, static_cast<size_t>(n));
    // A suffix that is a proper prefix of the target sorts before it.
    if (cmp < 0 || (cmp == 0 && n < targetSize)) lo = mid;
    else hi = mid;
  }
  const int64_t x = MatchLength(old + sa[lo], oldSize - sa[lo], target, targetSize);
  const int64_t y = MatchLength(old + sa[hi], oldSize - sa[hi], target, targetSize);
  if (x > y) {
    *pos = sa[lo];
    return x;
  }
  *pos = sa[hi];
  return y;
}

// Where the suffixes that start with each pair of bytes begin in the suffix array (a
// one-byte suffix counts as its byte and 0, which keeps the order): the search for a
// target starts in its pair's range instead of the whole array, which saves the first 16
// steps of the binary search and their cache misses. Worth it only for larger files.
constexpr int64_t kPairIndexMinSize = 64 << 10;

class PairIndex {
 public:
  PairIndex(const std::vector<int32_t>& sa, const unsigned char* old, int64_t oldSize) {
    if (oldSize < kPairIndexMinSize) return;
    start_.resize(65537);
    auto key = [&](int64_t i) {
      const int64_t s = sa[static_cast<size_t>(i)];
      return (old[s] << 8) | (s + 1 < oldSize ? old[s + 1] : 0);
    };
    int64_t lo = 0;
    for (int k = 0; k < 65536; ++k) {
      int64_t hi = oldSize;  // first index at or after lo whose key is at least k
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (key(mid) < k) lo = mid + 1;
        else hi = mid;
      }
      start_[static_cast<size_t>(k)] = static_cast<int32_t>(lo);
    }
    start_[65536] = static_cast<int32_t>(oldSize);
  }

  // The range [lo, hi] of suffixes that share the target's first two bytes; false when
  // there is no index, the target is shorter, or no suffix does (the whole array then).
  bool Range(const unsigned char* target, int64_t targetSize, int64_t* lo, int64_t* hi) const {
    if (start_.empty() || targetSize < 2) return false;
    const size_t k = static_cast<size_t>((target[0] << 8) | target[1]);
    if (start_[k] == start_[k + 1]) return false;
    *lo = start_[k];
    *hi = start_[k + 1] - 1;
    return true;
  }

 private:
  std::vector<int32_t> start_;
};

struct Instruction {
  int64_t addPos;  // where in the old window the add part reads
  int64_t add;
  int64_t copy;
};

// Splits the add stream into its runs and its non-zero bytes (delta_format.h).
void SplitAdd(const std::string& add, std::string* runs, std::string* bytes) {
  size_t i = 0;
  while (i < add.size()) {
    size_t j = i;
    while (j < add.size() && add[j] == 0) ++j;
    size_t k = j;
    while (k < add.size() && add[k] != 0) ++k;
    PutVarint(runs, j - i);
    PutVarint(runs, k - j);
    bytes->append(add, j, k - j);
    i = k;
  }
}

}  // namespace

std::vector<int32_t> BuildSuffixArray(const unsigned char* data, size_t n) {
  std::vector<int32_t> sa(n);
  if (n > 0) divsufsort(data, sa.data(), static_cast<saidx_t>(n));
  return sa;
}

void DiffPiece(const unsigned char* old, size_t oldSizeU, const std::vector<int32_t>& sa, uint64_t oldBase,
               const unsigned char* newData, size_t newSizeU, RawStreams* out) {
  const int64_t oldSize = static_cast<int64_t>(oldSizeU);
  const int64_t newSize = static_cast<int64_t>(newSizeU);
  std::vector<Instruction> instructions;
  std::string add, extra;

  if (oldSize == 0) {
    if (newSize > 0) instructions.push_back({0, 0, newSize});
    extra.assign(reinterpret_cast<const char*>(newData), newSizeU);
  } else {
    const PairIndex pairs(sa, old, oldSize);
    int64_t scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < newSize) {
      int64_t oldScore = 0;
      int64_t scsc = scan += len;
      for (; scan < newSize; ++scan) {
        int64_t lo = 0, hi = oldSize - 1;
        pairs.Range(newData + scan, newSize - scan, &lo, &hi);
        len = Search(sa, old, oldSize, newData + scan, newSize - scan, lo, hi, &pos);
        for (; scsc < scan + len; ++scsc) {
          if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == newData[scsc]) ++oldScore;
        }
        if ((len == oldScore && len != 0) || len > oldScore + 8) break;
        if (scan + lastOffset < oldSize && old[scan + lastOffset] == newData[scan]) --oldScore;
      }
      if (len == oldScore && scan != newSize) continue;

      // Extend the previous match forward and this one backward while they match well
      // enough, then split any overlap where the two are best.
      int64_t s = 0, best = 0, lenF = 0;
      for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
        if (old[lastPos + i] == newData[lastScan + i]) ++s;
        ++i;
        if (s * 2 - i > best * 2 - lenF) {
          best = s;
          lenF = i;
        }
      }
      int64_t lenB = 0;
      if (scan < newSize) {
        s = 0;
        best = 0;
        for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
          if (old[pos - i] == newData[scan - i]) ++s;
          if (s * 2 - i > best * 2 - lenB) {
            best = s;
            lenB = i;
          }
        }
      }
      if (lastScan + lenF > scan - lenB) {
        const int64_t overlap = (lastScan + lenF) - (scan - lenB);
        s = 0;
        best = 0;
        int64_t lenS = 0;
        for (int64_t i = 0; i < overlap; ++i) {
          if (newData[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i]) ++s;
          if (newData[scan - lenB + i] == old[pos - lenB + i]) --s;
          if (s > best) {
            best = s;
            lenS = i + 1;
          }
        }
        lenF += lenS - overlap;
        lenB -= lenS;
      }
      const int64_t copy = (scan - lenB) - (lastScan + lenF);
      if (lenF + copy > 0) {
        for (int64_t i = 0; i < lenF; ++i) add.push_back(static_cast<char>(newData[lastScan + i] - old[lastPos + i]));
        extra.append(reinterpret_cast<const char*>(newData + lastScan + lenF), static_cast<size_t>(copy));
        instructions.push_back({lastPos, lenF, copy});
      }
      lastScan = scan - lenB;
      lastPos = pos - lenB;
      lastOffset = pos - scan;
    }
  }

  std::string& control = out->control;
  PutVarint(&control, newSizeU);
  PutVarint(&control, oldBase + static_cast<uint64_t>(instructions.empty() ? 0 : instructions[0].addPos));
  for (size_t i = 0; i < instructions.size(); ++i) {
    const Instruction& in = instructions[i];
    const int64_t next = i + 1 < instructions.size() ? instructions[i + 1].addPos : in.addPos + in.add;
    PutVarint(&control, static_cast<uint64_t>(in.add));
    PutVarint(&control, static_cast<uint64_t>(in.copy));
    PutVarint(&control, ZigZag(next - (in.addPos + in.add)));
  }
  SplitAdd(add, &out->runs, &out->bytes);
  out->extra += extra;
}

}  // namespace ixo::engine
