// Byte-level delta of one buffer against another: bsdiff-style approximate matching on
// a suffix array of the old bytes (libdivsufsort), encoded as one segment of a delta
// payload (format/delta_format.h). Slow and greedy by design; apply stays lean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixo::engine {

// Suffix array of `data` (n <= 2^31 - 1 bytes). Memory: 4 bytes per input byte.
std::vector<int32_t> BuildSuffixArray(const unsigned char* data, size_t n);

// One segment that produces `newData` from `old` (a window of the old file that starts at
// file offset `oldBase`), with its three streams deflated at `level`. `sa` is the suffix
// array of `old`. Appends the segment bytes (header and streams) to `out`; false if zlib
// fails (out of memory).
bool EncodeSegment(const unsigned char* old, size_t oldSize, const std::vector<int32_t>& sa, uint64_t oldBase,
                   const unsigned char* newData, size_t newSize, int level, std::string* out);

// Deflates `data` as one raw deflate stream (no zlib header or checksum), appending it.
bool Deflate(const unsigned char* data, size_t n, int level, std::string* out);

}  // namespace ixo::engine
