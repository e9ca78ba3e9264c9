#include "exe/projection.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "exe/reference_sites.h"

namespace ixo::engine {

namespace {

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

size_t ProjectReferences(unsigned char* file, size_t size, const AddressMap& map) {
  return RewriteSites(file, size, [&](uint32_t p, uint32_t v) { return ProjectOperand(map, p, v); });
}

size_t UnprojectReferences(unsigned char* file, size_t size, const AddressMap& map) {
  return RewriteSites(file, size, [&](uint32_t p, uint32_t s) { return UnprojectOperand(map, p, s); });
}

Unprojector::Unprojector(const AddressMap& map, uint64_t newSize, ByteSink& out)
    : map_(map), newSize_(newSize), out_(out), buffer_(kImageHeaderLimit) {}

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
      // A decision needs the bytes it may read: up to kSiteLookahead, not past the range.
      const uint64_t need = std::min<uint64_t>(kSiteLookahead, r.end - scan_);
      if (available - scan_ < need) break;
      unsigned char* at = buffer_.data() + (scan_ - bufferStart_);
      const size_t operand = MatchSite(at, static_cast<size_t>(need), layout_->is64());
      if (operand == 0) {
        ++scan_;
        continue;
      }
      const uint32_t p = static_cast<uint32_t>(scan_ + operand);
      StoreLE32(at + operand, UnprojectOperand(map_, p, LoadLE32(at + operand)));
      scan_ += operand + 4;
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
