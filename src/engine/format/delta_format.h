// The payload of a kDeltaFile record: one or more segments back to back, each producing
// the next `newLength` bytes of the new file.
//
//   segment header: six LEB128 varints: newLength, oldStart, controlSize, runsSize,
//                   bytesSize, extraSize
//   then four raw deflate streams of those sizes: control, runs, bytes, extra.
//
// The add stream (below) is stored split, because it is mostly zeros: "runs" holds
// varint pairs (zero bytes, then non-zero bytes) and "bytes" the non-zero bytes. This
// lets deflate's 32 KiB window reach far more of the differences than zero runs allow.
//
// The control stream is a sequence of instructions (addLength, copyLength, oldSeek) as
// LEB128 varints, oldSeek zigzag-signed. With `old` the position in the old file (starting
// at oldStart): take addLength bytes from `old`, each added (mod 256) to the next byte of
// the add stream; then copyLength bytes from the extra stream; then move `old` by oldSeek.
// Every instruction must keep `old` within the old file and the output within newLength.
#pragma once

#include <cstdint>
#include <string>

namespace ixo::engine {

inline constexpr size_t kMaxSegmentHeaderSize = 60;

struct SegmentHeader {
  uint64_t newLength = 0;
  uint64_t oldStart = 0;
  uint64_t controlSize = 0;
  uint64_t runsSize = 0;
  uint64_t bytesSize = 0;
  uint64_t extraSize = 0;
};

inline void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

inline uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

}  // namespace ixo::engine
