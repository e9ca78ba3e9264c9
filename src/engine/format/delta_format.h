// The payload area: blocks back to back, each holding the pieces of one or more records'
// new files, solid: one control, one runs, one bytes and one extra stream per block.
//
//   block:  varint pieceCount (at least 1), four varints: the stored sizes of the control,
//           runs, bytes and extra streams; then those four coded streams.
//   coded stream: one byte coder (0 stored, 1 LZMA2), for LZMA2 one byte dictionary size
//           (LZMA2's code: (2 | (d & 1)) << (d / 2 + 11) bytes), then the data, which must
//           end exactly at the stream's end.
//
// Records with data (HasData) take pieces in record order; a record's pieces produce
// exactly its new size, and a record may continue into the next block. A piece in the
// control stream: varint newLength (not 0), varint oldStart, then instructions
// (addLength, copyLength, oldSeek) as LEB128 varints, oldSeek zigzag-signed, until the
// piece has produced newLength bytes. With `old` the position in the old file (starting
// at oldStart): take addLength bytes from `old`, each added (mod 256) to the next byte of
// the add stream; then copyLength bytes from the extra stream; then move `old` by
// oldSeek. Every add must lie within the old file and every instruction within newLength.
//
// The add stream (mostly zeros) is stored split: "runs" holds varint pairs (zero bytes,
// then non-zero bytes, not both 0) and "bytes" the non-zero bytes.
#pragma once

#include <cstdint>
#include <string>

namespace ixo::engine {

enum class StreamKind : int { kControl = 0, kRuns = 1, kBytes = 2, kExtra = 3 };
inline constexpr int kStreamsPerBlock = 4;

enum class Coder : uint8_t { kStored = 0, kLzma2 = 1 };

// The largest LZMA2 dictionary apply accepts for each stream kind (and for the directory):
// together they bound apply's memory.
inline constexpr uint32_t kMaxDictionary[kStreamsPerBlock] = {2u << 20, 2u << 20, 8u << 20, 8u << 20};
inline constexpr uint32_t kMaxDirectoryDictionary = 8u << 20;

// The smallest block: the piece count, four sizes and four one-byte (empty, stored) streams.
inline constexpr uint64_t kMinBlockSize = 1 + 4 + 4;
inline constexpr size_t kMaxBlockHeaderSize = 5 * 10;

// LZMA2's dictionary size code `d` (0..40) as bytes; 40 stands for 4 GiB - 1.
inline uint64_t DictionarySize(uint8_t d) {
  if (d >= 40) return 0xFFFFFFFFu;
  return uint64_t{2u | (d & 1u)} << (d / 2 + 11);
}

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
