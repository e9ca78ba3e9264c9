#include "exe/projection.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "exe/reference_sites.h"

namespace ixo::engine {

namespace {

constexpr uint64_t kSpace = uint64_t{1} << 32;

template <typename Transform>
size_t RewriteSites(unsigned char* file, size_t size, Transform transform) {
  const std::optional<ImageLayout> layout = ParseImage(file, size, size);
  if (!layout) return 0;
  size_t sites = 0;
  ForEachSite(file, size, *layout, [&](uint32_t p) {
    StoreLE32(file + p, transform(p, LoadLE32(file + p)));
    ++sites;
  });
  return sites;
}

}  // namespace

std::optional<ReferenceProjection> ReferenceProjection::Make(const AddressMap& alignment, uint64_t oldSize,
                                                             uint64_t newSize, int64_t tailShift) {
  if (oldSize > UINT32_MAX || newSize > UINT32_MAX) return std::nullopt;
  if (tailShift > int64_t{UINT32_MAX} || tailShift < -int64_t{UINT32_MAX}) return std::nullopt;
  std::vector<AlignedRange> ranges = alignment.ranges();
  for (const AlignedRange& r : ranges) {
    if (uint64_t{r.newStart} + r.length > newSize || uint64_t{r.oldStart} + r.length > oldSize) return std::nullopt;
  }
  const int64_t n = static_cast<int64_t>(newSize), m = static_cast<int64_t>(oldSize);
  const int64_t newTail = std::max(n, m - tailShift), oldTail = newTail + tailShift;
  // One offset short of the space, so that the ranges never cover all of it.
  const int64_t room = static_cast<int64_t>(kSpace) - 1 - std::max(newTail, oldTail);
  const int64_t tail = std::max<int64_t>(0, std::min(std::max(n, m), room));
  if (tail > 0) {
    ranges.push_back({static_cast<uint32_t>(newTail), static_cast<uint32_t>(oldTail), static_cast<uint32_t>(tail)});
  }
  std::optional<AddressMap> g = AddressMap::Make(std::move(ranges));
  if (!g) return std::nullopt;
  ReferenceProjection projection(std::move(*g));
  projection.newSize_ = newSize;
  projection.image_ = tail > 0 ? static_cast<uint64_t>(newTail + tail) : newSize;
  return projection;
}

std::optional<ReferenceProjection> ReferenceProjection::Decode(const unsigned char* data, size_t size,
                                                               uint64_t oldSize, uint64_t newSize) {
  int64_t tailShift = 0;
  const std::optional<AddressMap> alignment = DecodeAlignment(data, size, oldSize, newSize, &tailShift);
  if (!alignment) return std::nullopt;
  return Make(*alignment, oldSize, newSize, tailShift);
}

// G maps the ranges (all inside I) and the unmatched offsets of I, which come first among
// the unmatched new offsets, onto the first unmatched old offsets: G(I) is the ranges' old
// side and the first |I| - matched unmatched old offsets.
uint64_t ReferenceProjection::CountImageBelow(uint64_t y) const {
  const uint64_t matchedBelow = g_.MatchedOldBelow(y);
  return matchedBelow + std::min(y - matchedBelow, image_ - g_.matched());
}

uint64_t ReferenceProjection::CountImage(uint32_t from, uint64_t length) const {
  const uint64_t end = from + length;
  if (end <= kSpace) return CountImageBelow(end) - CountImageBelow(from);
  return (image_ - CountImageBelow(from)) + CountImageBelow(end - kSpace);
}

uint32_t ReferenceProjection::Select(uint32_t from, uint64_t length, uint64_t rank, bool inImage) const {
  const auto wanted = [&](uint64_t n) { return inImage ? CountImage(from, n) : n - CountImage(from, n); };
  uint64_t lo = 0, hi = length - 1;  // the answer lies in [lo, hi]
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (wanted(mid + 1) >= rank + 1) hi = mid;
    else lo = mid + 1;
  }
  return static_cast<uint32_t>(lo);
}

uint32_t ReferenceProjection::Project(uint32_t p, uint32_t v) const {
  const uint32_t gp = g_.Forward(p);
  const uint32_t target = p + 4 + v;
  uint32_t y;
  if (InImage(target)) {
    y = g_.Forward(target);
  } else {
    const uint32_t shift = gp - p;
    y = target + shift;
    if (InImage(g_.Backward(y))) {
      // y is taken by an image target: the r-th such collision goes to the r-th offset of
      // I + shift that G(I) leaves free.
      const uint32_t outsideStart = static_cast<uint32_t>(image_) + shift;
      const uint64_t rank = CountImage(outsideStart, static_cast<uint32_t>(y - outsideStart));
      y = shift + Select(shift, image_, rank, false);
    }
  }
  return y - gp - 4;
}

uint32_t ReferenceProjection::Unproject(uint32_t p, uint32_t s) const {
  AddressMap::Cursor cursor;
  return Unproject(p, s, &cursor);
}

uint32_t ReferenceProjection::Unproject(uint32_t p, uint32_t s, AddressMap::Cursor* cursor) const {
  const uint32_t gp = g_.Forward(p, cursor);
  const uint32_t y = gp + 4 + s;
  const uint32_t shift = gp - p;
  uint32_t target = g_.Backward(y, *cursor);
  if (!InImage(target)) {
    target = y - shift;
    if (InImage(target)) {
      // One of the free offsets of I + shift: back to the collision of the same rank.
      const uint64_t rank = (y - shift) - CountImage(shift, static_cast<uint32_t>(y - shift));
      const uint32_t outsideStart = static_cast<uint32_t>(image_) + shift;
      target = outsideStart + Select(outsideStart, kSpace - image_, rank, true) - shift;
    }
  }
  return target - p - 4;
}

size_t ProjectReferences(unsigned char* file, size_t size, const ReferenceProjection& projection) {
  return RewriteSites(file, size, [&](uint32_t p, uint32_t v) { return projection.Project(p, v); });
}

size_t UnprojectReferences(unsigned char* file, size_t size, const ReferenceProjection& projection) {
  return RewriteSites(file, size, [&](uint32_t p, uint32_t s) { return projection.Unproject(p, s); });
}

Unprojector::Unprojector(const ReferenceProjection& projection, ByteSink& out)
    : projection_(projection), newSize_(projection.newSize()), out_(out), buffer_(kImageHeaderLimit) {}

bool Unprojector::Put(const void* data, size_t n) {
  if (failed_ || n > newSize_ - received_) {
    failed_ = true;
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const size_t take = std::min(n, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes, take);
    used_ += take;
    received_ += take;
    bytes += take;
    n -= take;
    if (!Drain()) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

bool Unprojector::Drain() {
  if (!headerRead_) {
    // The buffer holds kImageHeaderLimit bytes: the whole prefix fits from offset 0.
    if (received_ < std::min<uint64_t>(newSize_, kImageHeaderLimit)) return true;
    layout_ = ParseImage(buffer_.data(), used_, newSize_);
    headerRead_ = true;
  }
  const uint64_t available = bufferStart_ + used_;
  if (!layout_) {
    scan_ = available;
  } else {
    const std::vector<CodeRange>& code = layout_->code;
    const bool x64 = layout_->is64();
    // One decision at scan_, which may read n bytes: past a site's operand, restored, or
    // one byte on.
    auto decide = [&](size_t n) {
      unsigned char* at = buffer_.data() + (scan_ - bufferStart_);
      const size_t operand = MatchSite(at, n, x64);
      if (operand == 0) {
        ++scan_;
        return;
      }
      const uint32_t p = static_cast<uint32_t>(scan_ + operand);
      StoreLE32(at + operand, projection_.Unproject(p, LoadLE32(at + operand), &cursor_));
      scan_ += operand + 4;
    };
    while (scan_ < available) {
      while (range_ < code.size() && code[range_].end <= scan_) ++range_;
      if (range_ == code.size()) {
        scan_ = available;
        break;
      }
      const CodeRange& r = code[range_];
      if (scan_ < r.begin) {
        scan_ = std::min<uint64_t>(r.begin, available);
        continue;
      }
      // Where a whole lookahead lies inside both the range and the buffer, only the
      // decisions run: the same ones the checks below would let through.
      const uint64_t whole = std::min<uint64_t>(r.end, available);
      if (whole - scan_ >= kSiteLookahead) {
        const uint64_t stop = whole - kSiteLookahead + 1;
        const unsigned char* base = buffer_.data();
        for (;;) {
          scan_ = bufferStart_ + NextSiteCandidate(base, static_cast<size_t>(scan_ - bufferStart_),
                                                   static_cast<size_t>(stop - bufferStart_), x64);
          if (scan_ >= stop) break;
          decide(kSiteLookahead);
        }
        continue;
      }
      // A decision needs the bytes it may read: up to kSiteLookahead, not past the range.
      const uint64_t need = std::min<uint64_t>(kSiteLookahead, r.end - scan_);
      if (available - scan_ < need) break;
      decide(static_cast<size_t>(need));
    }
  }
  // Bytes in front of the scan are final; the rest (fewer than kSiteLookahead) waits.
  const size_t done = static_cast<size_t>(scan_ - bufferStart_);
  if (done > 0 && !out_.Put(buffer_.data(), done)) return false;
  std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
  used_ -= done;
  bufferStart_ = scan_;
  return true;
}

bool Unprojector::Finish() { return !failed_ && received_ == newSize_ && used_ == 0; }

}  // namespace ixo::engine
