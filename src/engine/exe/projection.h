// The executable stage's transform of reference operands. All arithmetic is on file
// offsets mod 2^32; p is the offset of a site's 4-byte operand (reference_sites.h), v its
// value (little-endian) and T = p + 4 + v its target.
//
// The map G is the alignment's F (address_map.h) with one more range, the tail: targets
// behind the end of the new file (.bss and other uninitialised data, reached through
// RIP-relative operands) move by the tail shift e that the builder measured. With N and M
// the file sizes, the tail maps new [a, a + K) onto old [a + e, a + e + K), a = max(N, M - e)
// (so that it lies behind both files), K = min(max(N, M), 2^32 - 1 - max(a, a + e)).
// I = [0, a + K) are the targets that belong to the image.
//
//   project (builder):   s = H_p(T) - G(p) - 4
//   unproject (apply):   T = H_p^-1(G(p) + 4 + s), v = T - p - 4
//
// with H_p(T) = G(T) for T in I: where the code only moved and the old file holds the same
// reference at G(p), s equals the old operand. A target outside I is no real reference (an
// E8 byte inside another instruction, say): H_p(T) = T + G(p) - p, which keeps s = v, so
// such a byte pattern stays as it is wherever the code moved. Those targets whose image
// would fall into G(I) are sent instead, in order, to the offsets that neither G(I) nor
// the shifted outside covers (as many as there are of them): H_p is a bijection for every p,
// so unproject inverts project exactly whatever the alignment, and both find the same
// sites because the scan never reads an operand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "apply/stream_decoder.h"
#include "exe/address_map.h"
#include "exe/image_layout.h"

namespace ixo::engine {

class ReferenceProjection {
 public:
  // The transform for a new file of `newSize` bytes aligned by `alignment` with an old file
  // of `oldSize` bytes, targets behind the end moving by `tailShift`; nullopt when a size is
  // 4 GiB or more, a range lies outside the files, or |tailShift| >= 2^32.
  static std::optional<ReferenceProjection> Make(const AddressMap& alignment, uint64_t oldSize, uint64_t newSize,
                                                 int64_t tailShift);

  // The transform from the stage's serialized side data (EncodeAlignment); nullopt when it
  // is malformed (DecodeAlignment) or does not fit the two sizes.
  static std::optional<ReferenceProjection> Decode(const unsigned char* data, size_t size, uint64_t oldSize,
                                                   uint64_t newSize);

  uint32_t Project(uint32_t p, uint32_t v) const;
  uint32_t Unproject(uint32_t p, uint32_t s) const;
  // The same, for a caller that goes through the file in order and keeps `cursor`.
  uint32_t Unproject(uint32_t p, uint32_t s, AddressMap::Cursor* cursor) const;

  uint64_t newSize() const { return newSize_; }

 private:
  explicit ReferenceProjection(AddressMap g) : g_(std::move(g)) {}

  bool InImage(uint32_t t) const { return t < image_; }
  uint64_t CountImageBelow(uint64_t y) const;               // |G(I) ∩ [0, y)|, y <= 2^32
  uint64_t CountImage(uint32_t from, uint64_t length) const;  // |G(I) ∩ [from, from + length)| mod 2^32
  // The offset t in [0, length) with `rank` earlier offsets of the kind wanted (in G(I) or
  // not) in [from, from + t), itself of that kind.
  uint32_t Select(uint32_t from, uint64_t length, uint64_t rank, bool inImage) const;

  AddressMap g_;
  uint64_t newSize_ = 0;
  uint64_t image_ = 0;  // N + K: I = [0, image_)
};

// Rewrites, in place, every operand of the whole new file `file` (`size` bytes, the
// projection's newSize): projected, or back to the original. Returns the number of sites;
// a file that is not an image (ParseImage) is left as it is and gives 0.
size_t ProjectReferences(unsigned char* file, size_t size, const ReferenceProjection& projection);
size_t UnprojectReferences(unsigned char* file, size_t size, const ReferenceProjection& projection);

// Apply's streaming form of UnprojectReferences: takes the projected bytes of the new file
// in order, in pieces of any size, and passes the original bytes on to `out`, in order. It
// holds back the header prefix (ParseImage) until it is complete, and later at most
// kSiteLookahead - 1 bytes: memory is one 64 KiB buffer besides the projection, whatever
// the file size.
class Unprojector : public ByteSink {
 public:
  Unprojector(const ReferenceProjection& projection, ByteSink& out);

  // false when more than newSize bytes arrive or `out` refuses bytes; every later call
  // fails too.
  bool Put(const void* data, size_t n) override;

  // true when exactly newSize bytes came in and every one of them went out.
  bool Finish();

 private:
  bool Drain();

  const ReferenceProjection& projection_;
  const uint64_t newSize_;
  ByteSink& out_;
  std::vector<unsigned char> buffer_;
  size_t used_ = 0;
  uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
  uint64_t received_ = 0;
  bool failed_ = false;
  bool headerRead_ = false;
  std::optional<ImageLayout> layout_;
  AddressMap::Cursor cursor_;
  size_t range_ = 0;   // the code range the scan is in or in front of
  uint64_t scan_ = 0;  // file offset of the next decision; bytes in front of it are final
};

}  // namespace ixo::engine
