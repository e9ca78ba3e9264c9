#include "exe/alignment.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "exe/image_layout.h"
#include "exe/reference_sites.h"

namespace ixo::engine {

namespace {

constexpr size_t kWindow = 16;
constexpr size_t kStep = 8;
constexpr uint64_t kBase = 0x100000001B3ull;
// Extension stops when the score (matches minus mismatches) falls this far below its best,
// or when it has not improved for kMaxStall bytes.
constexpr int64_t kSlack = 24;
constexpr size_t kMaxStall = 256;

// A file's bytes with the operands of its reference sites read as 0.
class MaskedBytes {
 public:
  MaskedBytes(const unsigned char* data, size_t size) : data_(data), size_(size), mask_((size + 63) / 64) {
    if (const std::optional<ImageLayout> layout = ParseImage(data, size, size)) {
      ForEachSite(data, size, *layout, [&](uint32_t p) {
        for (uint32_t i = p; i < p + 4; ++i) mask_[i >> 6] |= uint64_t{1} << (i & 63);
      });
    }
  }
  size_t size() const { return size_; }
  unsigned char operator[](size_t i) const { return (mask_[i >> 6] >> (i & 63)) & 1 ? 0 : data_[i]; }

 private:
  const unsigned char* data_;
  size_t size_;
  std::vector<uint64_t> mask_;
};

uint64_t WindowHash(const MaskedBytes& b, size_t at) {
  uint64_t h = 0;
  for (size_t i = 0; i < kWindow; ++i) h = h * kBase + b[at + i];
  return h;
}

bool Uniform(const MaskedBytes& b, size_t at) {
  for (size_t i = 1; i < kWindow; ++i) {
    if (b[at + i] != b[at]) return false;
  }
  return true;
}

// How far the match of new[q..] with old[o..] reaches (step +1) or reaches back (step -1,
// comparing the bytes in front of q and o), at most `limit` bytes.
size_t Extend(const MaskedBytes& neu, size_t q, const MaskedBytes& old, size_t o, int step, size_t limit) {
  int64_t score = 0, best = 0;
  size_t bestLength = 0;
  for (size_t i = 0; i < limit; ++i) {
    const bool equal = step > 0 ? neu[q + i] == old[o + i] : neu[q - 1 - i] == old[o - 1 - i];
    score += equal ? 1 : -1;
    if (score > best) {
      best = score;
      bestLength = i + 1;
    } else if (score < best - kSlack || i - bestLength > kMaxStall) {
      break;
    }
  }
  return bestLength;
}

// Anchored matches in increasing order of their anchors on the new side. A match may reach
// back over the one in front of it (not past its start): a long true match then wins over
// a short chance one that the scan met first.
std::vector<AlignedRange> Candidates(const MaskedBytes& old, const MaskedBytes& neu) {
  std::vector<AlignedRange> found;
  if (old.size() < kWindow || neu.size() < kWindow) return found;
  // A slot per anchor, up to 16 Mi slots (64 MiB; an old file of up to 128 MiB); a larger
  // file's anchors share them, the later one keeping a slot.
  size_t bits = 10;
  while (bits < 24 && (size_t{1} << bits) < old.size() / kStep) ++bits;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const auto slot = [&](uint64_t h) { return static_cast<size_t>(((h * 0x9E3779B97F4A7C15ull) >> 20) & mask); };
  std::vector<uint32_t> table(size_t{1} << bits, 0);  // old position + 1; 0: empty
  for (size_t o = 0; o + kWindow <= old.size(); o += kStep) {
    if (!Uniform(old, o)) table[slot(WindowHash(old, o))] = static_cast<uint32_t>(o + 1);
  }

  uint64_t top = 1;  // kBase^(kWindow - 1), to roll the first byte out
  for (size_t i = 1; i < kWindow; ++i) top *= kBase;
  size_t q = 0, newFloor = 0;  // the start of the last match
  uint64_t h = WindowHash(neu, 0);
  while (q + kWindow <= neu.size()) {
    const uint32_t entry = table[slot(h)];
    if (entry != 0) {
      const size_t o = entry - 1;
      size_t i = 0;
      while (i < kWindow && neu[q + i] == old[o + i]) ++i;
      if (i == kWindow) {
        const size_t ahead = Extend(neu, q, old, o, 1, std::min(neu.size() - q, old.size() - o));
        const size_t back = Extend(neu, q, old, o, -1, std::min(q - newFloor, o));
        const size_t length = back + ahead;
        if (length >= kMinAlignedLength && length <= UINT32_MAX) {
          found.push_back({static_cast<uint32_t>(q - back), static_cast<uint32_t>(o - back),
                           static_cast<uint32_t>(length)});
          newFloor = q - back;
          q += ahead;
          if (q + kWindow <= neu.size()) h = WindowHash(neu, q);
          continue;
        }
      }
    }
    if (q + kWindow < neu.size()) h = (h - neu[q] * top) * kBase + neu[q + kWindow];
    ++q;
  }
  return found;
}

// Disjoint intervals of one side, claimed one candidate at a time.
class Claims {
 public:
  // The parts of [begin, end) that no claim covers, in order.
  std::vector<std::pair<uint64_t, uint64_t>> Free(uint64_t begin, uint64_t end) const {
    std::vector<std::pair<uint64_t, uint64_t>> free;
    auto it = claimed_.upper_bound(begin);
    if (it != claimed_.begin() && std::prev(it)->second > begin) --it;
    uint64_t at = begin;
    for (; it != claimed_.end() && it->first < end; ++it) {
      if (it->first > at) free.push_back({at, it->first});
      at = std::max(at, it->second);
    }
    if (at < end) free.push_back({at, end});
    return free;
  }

  // Claims [begin, end), joined with the claims it touches.
  void Claim(uint64_t begin, uint64_t end) {
    auto it = claimed_.upper_bound(begin);
    if (it != claimed_.begin() && std::prev(it)->second >= begin) --it;
    while (it != claimed_.end() && it->first <= end) {
      begin = std::min(begin, it->first);
      end = std::max(end, it->second);
      it = claimed_.erase(it);
    }
    claimed_[begin] = end;
  }

 private:
  std::map<uint64_t, uint64_t> claimed_;  // begin -> end
};

// Cuts the candidates so that no two claim the same new or old bytes; the longer keeps
// them. A candidate claims its whole span on both sides: pieces too short to keep are
// no one's.
std::vector<AlignedRange> Disjoint(const std::vector<AlignedRange>& candidates) {
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return candidates[a].length > candidates[b].length; });
  Claims newClaims, oldClaims;
  std::vector<AlignedRange> kept;
  for (size_t index : order) {
    const AlignedRange& c = candidates[index];
    const uint64_t shift = uint64_t{c.oldStart} - c.newStart;  // mod 2^64: old = new + shift
    for (const auto& [nb, ne] : newClaims.Free(c.newStart, uint64_t{c.newStart} + c.length)) {
      for (const auto& [ob, oe] : oldClaims.Free(nb + shift, ne + shift)) {
        if (oe - ob < kMinAlignedLength) continue;
        kept.push_back({static_cast<uint32_t>(ob - shift), static_cast<uint32_t>(ob), static_cast<uint32_t>(oe - ob)});
      }
    }
    newClaims.Claim(c.newStart, uint64_t{c.newStart} + c.length);
    oldClaims.Claim(c.oldStart, uint64_t{c.oldStart} + c.length);
  }
  return kept;
}

// Joins neighbours (in new order and in old order) that have the same shift.
std::vector<AlignedRange> JoinSameShift(std::vector<AlignedRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const AlignedRange& a, const AlignedRange& b) { return a.newStart < b.newStart; });
  std::vector<size_t> byOld(ranges.size());
  for (size_t i = 0; i < byOld.size(); ++i) byOld[i] = i;
  std::sort(byOld.begin(), byOld.end(), [&](size_t a, size_t b) { return ranges[a].oldStart < ranges[b].oldStart; });
  std::vector<size_t> oldRank(ranges.size());
  for (size_t j = 0; j < byOld.size(); ++j) oldRank[byOld[j]] = j;

  std::vector<AlignedRange> joined;
  size_t lastRank = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const AlignedRange& r = ranges[i];
    if (!joined.empty()) {
      AlignedRange& last = joined.back();
      if (oldRank[i] == lastRank + 1 && r.newStart - last.newStart == r.oldStart - last.oldStart) {
        last.length = r.newStart + r.length - last.newStart;
        lastRank = oldRank[i];
        continue;
      }
    }
    joined.push_back(r);
    lastRank = oldRank[i];
  }
  return joined;
}

}  // namespace

std::vector<AlignedRange> AlignFiles(const unsigned char* old, size_t oldSize, const unsigned char* neu,
                                     size_t newSize) {
  if (oldSize > UINT32_MAX || newSize > UINT32_MAX) return {};
  const MaskedBytes oldBytes(old, oldSize), newBytes(neu, newSize);
  std::vector<AlignedRange> ranges = JoinSameShift(Disjoint(Candidates(oldBytes, newBytes)));
  if (ranges.size() > kMaxAlignedRanges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const AlignedRange& a, const AlignedRange& b) { return a.length > b.length; });
    ranges.resize(kMaxAlignedRanges);
    std::sort(ranges.begin(), ranges.end(),
              [](const AlignedRange& a, const AlignedRange& b) { return a.newStart < b.newStart; });
  }
  return ranges;
}

}  // namespace ixo::engine
