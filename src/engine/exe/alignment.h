// Builder side of the executable stage: aligns a new file with its old version (native
// only, in ixo_engine_diff).
//
// Both files are compared with the operand bytes of their reference sites masked
// (reference_sites.h), so that code which only moved matches however many of its branch
// and call displacements changed. Anchors: a hash of every 16-byte window at a multiple of
// 8 in the old file (windows of a single repeated byte are left out), looked up at every
// position of the new file. A verified anchor is extended both ways, tolerating scattered
// differences, and the scan goes on behind it. Ranges that claim the same old bytes are
// cut so that the longer keeps them; neighbours with the same shift are joined.
//
// Time: linear in the two sizes (tens of MB/s). Memory besides the two files: 4 bytes per
// 8 old bytes for the anchors and one bit per byte of each file for the masks.
#pragma once

#include <cstddef>
#include <vector>

#include "exe/address_map.h"

namespace ixo::engine {

// Ranges disjoint on both sides, at least kMinAlignedLength long, at most
// kMaxAlignedRanges of them (the longest kept). Files of 4 GiB or more give none.
std::vector<AlignedRange> AlignFiles(const unsigned char* old, size_t oldSize, const unsigned char* neu,
                                     size_t newSize);

inline constexpr uint32_t kMinAlignedLength = 32;

}  // namespace ixo::engine
