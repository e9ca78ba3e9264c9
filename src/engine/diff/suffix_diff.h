// Byte-level delta of one buffer against another: bsdiff-style approximate matching on
// a suffix array of the old bytes (libdivsufsort), as one piece of a payload block
// (format/delta_format.h) in raw, not yet coded, streams. Slow and greedy by design; apply
// stays lean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixo::engine {

// The four streams of a block, raw; pieces append to them in order.
struct RawStreams {
  std::string control, runs, bytes, extra;
  size_t size() const { return control.size() + runs.size() + bytes.size() + extra.size(); }
};

// Suffix array of `data` (n <= 2^31 - 1 bytes). Memory: 4 bytes per input byte.
std::vector<int32_t> BuildSuffixArray(const unsigned char* data, size_t n);

// Appends the piece that produces `newData` (not empty) from `old` (a window of the old
// file that starts at file offset `oldBase`; none for an added file) to `out`. `sa` is the
// suffix array of `old`.
void DiffPiece(const unsigned char* old, size_t oldSize, const std::vector<int32_t>& sa, uint64_t oldBase,
               const unsigned char* newData, size_t newSize, RawStreams* out);

}  // namespace ixo::engine
