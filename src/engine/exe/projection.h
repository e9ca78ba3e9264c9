// The executable stage's transform of reference operands, built on the address map F
// (address_map.h). All arithmetic is on file offsets mod 2^32; p is the offset of a site's
// 4-byte operand (reference_sites.h), v its value (little-endian) and T = p + 4 + v its
// target.
//
//   project (builder):  s = F(T) - F(p) - 4
//   unproject (apply):  v = F^-1(F(p) + 4 + s) - p - 4
//
// Where the code only moved and the old file holds the same reference at F(p), s equals
// the old operand, so a byte diff of the old file against the projected new file sees the
// bytes match. Unproject inverts project exactly because F is a bijection, and both find
// the same sites because the scan never reads an operand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "apply/stream_decoder.h"
#include "exe/address_map.h"
#include "exe/image_layout.h"

namespace ixo::engine {

inline uint32_t ProjectOperand(const AddressMap& map, uint32_t p, uint32_t v) {
  return map.Forward(p + 4 + v) - map.Forward(p) - 4;
}

inline uint32_t UnprojectOperand(const AddressMap& map, uint32_t p, uint32_t s) {
  return map.Backward(map.Forward(p) + 4 + s) - p - 4;
}

// Rewrites, in place, every operand of the whole file `file` (`size` bytes): projected, or
// back to the original. Returns the number of sites; a file that is not an image
// (ParseImage) is left as it is and gives 0.
size_t ProjectReferences(unsigned char* file, size_t size, const AddressMap& map);
size_t UnprojectReferences(unsigned char* file, size_t size, const AddressMap& map);

// Apply's streaming form of UnprojectReferences: takes the projected bytes of a file of
// `newSize` bytes in order, in pieces of any size, and passes the original bytes on to
// `out`, in order. It holds back the header prefix (ParseImage) until it is complete, and
// later at most kSiteLookahead - 1 bytes: memory is one 64 KiB buffer besides the map,
// whatever the file size.
class Unprojector : public ByteSink {
 public:
  Unprojector(const AddressMap& map, uint64_t newSize, ByteSink& out);

  // false when more than newSize bytes arrive or `out` refuses bytes; every later call
  // fails too.
  bool Put(const void* data, size_t n) override;

  // true when exactly newSize bytes came in and every one of them went out.
  bool Finish();

 private:
  bool Drain();

  const AddressMap& map_;
  const uint64_t newSize_;
  ByteSink& out_;
  std::vector<unsigned char> buffer_;
  size_t used_ = 0;
  uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
  uint64_t received_ = 0;
  bool failed_ = false;
  bool headerRead_ = false;
  std::optional<ImageLayout> layout_;
  size_t range_ = 0;   // the code range the scan is in or in front of
  uint64_t scan_ = 0;  // file offset of the next decision; bytes in front of it are final
};

}  // namespace ixo::engine
