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
constexpr int64_t kMatchCap = static_cast<int64_t>(kPartOverlap);

// Suffixes that start with each pair of bytes (a one-byte suffix counts as its byte and 0,
// which keeps the order): the search for a target starts in its pair's range instead of the
// whole array, which saves the first 16 steps of the binary search and their cache misses.
// Worth it only for larger files.
constexpr int64_t kPairIndexMinSize = 64 << 10;

// The length of the strings in an index's SeedFilter. A set bit may be a false alarm, which
// costs one ordinary search.
constexpr int64_t kSeed = 8;

// Hash groups: a search asks at most this many old strings that share the target's hash,
// the latest first; there is a hash for every kChainLoad strings. Deeper chains found
// longer matches but not smaller patches: a longer match far away is often chance.
constexpr int kChainDepth = 64;
constexpr uint64_t kChainLoad = 4;
constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;

uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Instruction {
  int64_t addPos;  // where in the old window the add part reads
  int64_t add;
  int64_t copy;
};

// Writes an add stream as it is made, straight in its split form (delta_format.h): for
// each stretch, the count of its zeros and of the other bytes after them, and those bytes.
// A piece of a large file would otherwise hold an add stream as long as its matches.
class AddSplitter {
 public:
  AddSplitter(std::string* runs, std::string* bytes) : runs_(runs), bytes_(bytes) {}
  void Put(unsigned char b) {
    if (b == 0) {
      if (others_ != 0) Flush();
      ++zeros_;
    } else {
      ++others_;
      bytes_->push_back(static_cast<char>(b));
    }
  }
  void Finish() {
    if (zeros_ != 0 || others_ != 0) Flush();
  }

 private:
  void Flush() {
    PutVarint(runs_, zeros_);
    PutVarint(runs_, others_);
    zeros_ = others_ = 0;
  }

  std::string* runs_;
  std::string* bytes_;
  uint64_t zeros_ = 0, others_ = 0;
};

}  // namespace

OldIndex::OldIndex(const unsigned char* data, size_t size)
    : data_(data), size_(static_cast<int64_t>(size)), sa_(size) {
  if (size_ == 0) return;
  divsufsort(data_, sa_.data(), static_cast<saidx_t>(size_));
  if (size_ >= kPairIndexMinSize) {
    pairStart_.resize(65537);
    auto key = [&](int64_t i) {
      const int64_t s = sa_[static_cast<size_t>(i)];
      return (data_[s] << 8) | (s + 1 < size_ ? data_[s + 1] : 0);
    };
    int64_t lo = 0;
    for (int k = 0; k < 65536; ++k) {
      int64_t hi = size_;  // first index at or after lo whose key is at least k
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (key(mid) < k) lo = mid + 1;
        else hi = mid;
      }
      pairStart_[static_cast<size_t>(k)] = static_cast<int32_t>(lo);
    }
    pairStart_[65536] = static_cast<int32_t>(size_);
  }
  if (size_ >= kSeed) {
    seeds_ = SeedFilter(size);
    for (int64_t p = 0; p + kSeed <= size_; ++p) seeds_.Add(Load64(data_ + p));
  }
}

bool OldIndex::MayOccur(const unsigned char* target, int64_t targetSize) const {
  return targetSize < kSeed || seeds_.MayHold(Load64(target));
}

int64_t OldIndex::Longest(const unsigned char* target, int64_t targetSize, int64_t* pos) const {
  int64_t lo = 0, hi = size_ - 1;
  if (!pairStart_.empty() && targetSize >= 2) {
    const size_t k = static_cast<size_t>((target[0] << 8) | target[1]);
    if (pairStart_[k] != pairStart_[k + 1]) {
      lo = pairStart_[k];
      hi = pairStart_[k + 1] - 1;
    }
  }
  // Binary search on the suffixes' order, then the better of the two neighbours.
  targetSize = std::min(targetSize, kMatchCap);
  while (hi - lo >= 2) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int64_t s = sa_[static_cast<size_t>(mid)];
    const int64_t n = std::min(size_ - s, targetSize);
    const int cmp = std::memcmp(data_ + s, target, static_cast<size_t>(n));
    // A suffix that is a proper prefix of the target sorts before it.
    if (cmp < 0 || (cmp == 0 && n < targetSize)) lo = mid;
    else hi = mid;
  }
  const int64_t a = sa_[static_cast<size_t>(lo)], b = sa_[static_cast<size_t>(hi)];
  const int64_t x = MatchLength(data_ + a, size_ - a, target, targetSize);
  const int64_t y = MatchLength(data_ + b, size_ - b, target, targetSize);
  *pos = x > y ? a : b;
  return std::max(x, y);
}

// By how many bytes a match must beat the current alignment to be taken, by how far it
// moves the old position: 8 nearby, two more per bit of the jump beyond 4 KiB (18 at 64 KiB,
// 40 at 128 MiB). A short match far away is mostly chance (a common instruction sequence,
// a run of padding); it costs a seek of several bytes, splits the new bytes that LZMA would
// code together, and sends apply to read the old file somewhere else.
namespace {

constexpr int64_t kNearMargin = 8;

int64_t Margin(int64_t jump) {
  const uint64_t distance = jump < 0 ? 0 - static_cast<uint64_t>(jump) : static_cast<uint64_t>(jump);
  const uint64_t beyond = distance >> 12;
  return beyond == 0 ? kNearMargin : kNearMargin + 2 * (64 - __builtin_clzll(beyond));
}

}  // namespace

PartedIndex::PartedIndex(const unsigned char* data, int64_t size, std::vector<Part> parts)
    : data_(data), size_(size), parts_(std::move(parts)) {}

bool PartedIndex::MayOccur(const unsigned char* target, int64_t targetSize) const {
  for (const Part& part : parts_) {
    if (part.index->MayOccur(target, targetSize)) return true;
  }
  return false;
}

int64_t PartedIndex::Longest(const unsigned char* target, int64_t targetSize, int64_t* pos, int64_t near) const {
  const int64_t cap = std::min(targetSize, kMatchCap);
  int64_t best = -1;
  *pos = 0;
  // A part is asked only if it may hold a match longer than the best so far by `extra`:
  // it must hold that prefix of the target whole, so each of its 8-byte strings, and a few
  // of them, from the end back, rule most parts out.
  auto ask = [&](const Part& part, int64_t extra) {
    if (part.index->size() == 0 || !part.index->MayOccur(target, targetSize)) return;
    const int64_t need = best + 1 + extra;
    if (need > cap) return;
    // (A sampled part's filter holds only the sampled strings.)
    for (int64_t end = need, k = 0; !part.index->sampled() && k < 3 && end - kSeed > 0; end -= kSeed, ++k) {
      if (!part.index->MayOccur(target + end - kSeed, kSeed)) return;
    }
    int64_t at = 0;
    const int64_t len = part.index->Longest(target, cap, &at, near - part.offset);
    if (len > best) {
      best = len;
      *pos = part.offset + at;
    }
  };
  // The part whose range holds `near` first: the last one that starts at or before it.
  size_t first = 0;
  if (near > 0) {
    while (first + 1 < parts_.size() && parts_[first + 1].offset <= near) ++first;
  }
  ask(parts_[first], 0);
  // A match in another part must beat the best by what the scan asks of a jump that far
  // (beyond the near margin) to be taken; one that cannot is not looked for.
  for (size_t k = 0; k < parts_.size(); ++k) {
    if (k == first) continue;
    const int64_t end = k + 1 < parts_.size() ? parts_[k + 1].offset : size_;
    const int64_t distance = near < parts_[k].offset ? parts_[k].offset - near : near - end;
    ask(parts_[k], best < 0 ? 0 : Margin(std::max<int64_t>(distance, 0)) - kNearMargin);
  }
  return std::max<int64_t>(best, 0);
}

HashIndex::HashIndex(const unsigned char* data, size_t size, int sampleBits)
    : data_(data), size_(static_cast<int64_t>(size)), sampleBits_(sampleBits) {
  if (size_ < kSeed) return;
  const int64_t strings = size_ - kSeed + 1;
  int64_t entries = strings;
  if (sampled()) {
    entries = 0;
    for (int64_t p = 0; p < strings; ++p) entries += Indexed(Load64(data_ + p));
  }
  uint64_t slots = 1024;
  shift_ = 54;
  while (slots * kChainLoad < static_cast<uint64_t>(entries)) slots <<= 1, --shift_;
  // Counted per hash, summed to each group's end, then filled from the ends down in order of
  // position: each start_[h] ends at its group's first entry, the latest string.
  start_.assign(static_cast<size_t>(slots) + 1, 0);
  for (int64_t p = 0; p < strings; ++p) {
    const uint64_t v = Load64(data_ + p);
    if (Indexed(v)) ++start_[static_cast<size_t>((v * kHashMultiplier) >> shift_)];
  }
  uint32_t sum = 0;
  for (uint32_t& s : start_) s = sum += s;
  pos_.reset(new int32_t[static_cast<size_t>(entries)]);
  seeds_ = SeedFilter(static_cast<size_t>(entries));
  for (int64_t p = 0; p < strings; ++p) {
    const uint64_t v = Load64(data_ + p);
    if (!Indexed(v)) continue;
    pos_[--start_[static_cast<size_t>((v * kHashMultiplier) >> shift_)]] = static_cast<int32_t>(p);
    seeds_.Add(v);
  }
}

bool HashIndex::Indexed(uint64_t eight) const {
  // Another multiplier than the chains' and the seed filter's, so that the sampled strings
  // still spread over every hash. Eight zero bytes are always sampled.
  return sampleBits_ == 0 || (eight * 0xD6E8FEB86659FD93ull) >> (64 - sampleBits_) == 0;
}

bool HashIndex::MayOccur(const unsigned char* target, int64_t targetSize) const {
  if (targetSize < kSeed) return true;
  const uint64_t v = Load64(target);
  return Indexed(v) && seeds_.MayHold(v);
}

int64_t HashIndex::Longest(const unsigned char* target, int64_t targetSize, int64_t* pos, int64_t near) const {
  const int64_t cap = std::min(targetSize, kMatchCap);
  int64_t best = 0;
  *pos = 0;
  if (near >= 0 && near < size_) {
    best = MatchLength(data_ + near, size_ - near, target, cap);
    *pos = near;
  }
  if (start_.empty() || cap < kSeed || best >= cap) return best;
  const size_t h = static_cast<size_t>((Load64(target) * kHashMultiplier) >> shift_);
  const uint32_t end = std::min(start_[h + 1], start_[h] + static_cast<uint32_t>(kChainDepth));
  for (uint32_t c = start_[h]; c < end; ++c) {
    const int64_t at = pos_[c];
    // Only a candidate that goes on where the best stops is measured in full.
    if (at + best >= size_ || data_[at + best] != target[best]) continue;
    const int64_t len = MatchLength(data_ + at, size_ - at, target, cap);
    if (len > best) {
      best = len;
      *pos = at;
      if (best >= cap) break;
    }
  }
  return best;
}

namespace {

template <typename Index>
void DiffWith(const Index& index, uint64_t oldBase, const unsigned char* newData, size_t newSizeU, RawStreams* out) {
  const unsigned char* old = index.data();
  const int64_t oldSize = index.size();
  const int64_t newSize = static_cast<int64_t>(newSizeU);
  std::vector<Instruction> instructions;
  std::string& extra = out->extra;

  if (oldSize == 0) {
    if (newSize > 0) instructions.push_back({0, 0, newSize});
    extra.append(reinterpret_cast<const char*>(newData), newSizeU);
  } else {
    AddSplitter add(&out->runs, &out->bytes);
    int64_t scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < newSize) {
      int64_t oldScore = 0;
      int64_t scsc = scan += len;
      for (; scan < newSize; ++scan) {
        if (index.MayOccur(newData + scan, newSize - scan)) {
          len = index.Longest(newData + scan, newSize - scan, &pos, scan + lastOffset);
        } else {
          // No match of kSeed bytes: a shorter one can only stop the scan where it is the
          // one at the current offset, so that one stands in for the longest.
          pos = scan + lastOffset;
          len = pos >= 0 && pos < oldSize ? MatchLength(old + pos, oldSize - pos, newData + scan, kSeed - 1) : 0;
        }
        for (; scsc < scan + len; ++scsc) {
          if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == newData[scsc]) ++oldScore;
        }
        const int64_t need = Margin(pos - (scan + lastOffset));
        if ((len == oldScore && len != 0) || len > oldScore + need) break;
        if (len > oldScore + kNearMargin) {
          // A far match turned down: the next positions would mostly find it again, shorter.
          for (int64_t k = len - oldScore - kNearMargin; k > 0 && scan + 1 < newSize; --k) {
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == newData[scan]) --oldScore;
            ++scan;
          }
        }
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
        for (int64_t i = 0; i < lenF; ++i) add.Put(static_cast<unsigned char>(newData[lastScan + i] - old[lastPos + i]));
        extra.append(reinterpret_cast<const char*>(newData + lastScan + lenF), static_cast<size_t>(copy));
        instructions.push_back({lastPos, lenF, copy});
      }
      lastScan = scan - lenB;
      lastPos = pos - lenB;
      lastOffset = pos - scan;
    }
    add.Finish();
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
}

}  // namespace

void DiffPiece(const OldIndex& old, uint64_t oldBase, const unsigned char* newData, size_t newSize,
               RawStreams* out) {
  DiffWith(old, oldBase, newData, newSize, out);
}

void DiffPiece(const PartedIndex& old, uint64_t oldBase, const unsigned char* newData, size_t newSize,
               RawStreams* out) {
  DiffWith(old, oldBase, newData, newSize, out);
}

void DiffPiece(const HashIndex& old, uint64_t oldBase, const unsigned char* newData, size_t newSize,
               RawStreams* out) {
  DiffWith(old, oldBase, newData, newSize, out);
}

}  // namespace ixo::engine
