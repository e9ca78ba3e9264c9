// The percentages the progress window shows, computed as the patcher always has.
#pragma once

#include <cstdint>

namespace ixo {

// Whole percentage of an entry written so far: written / total in double precision,
// times 100, truncated toward zero. A total of 0 gives 0.
int ExtractPercent(uint32_t written, uint32_t total);

// Overall bar after `done` of `total` files: the quotient is taken first in double
// precision, then times 100, truncated (29 of 100 gives 28). A total of 0 gives 0.
int OverallPercent(int32_t done, int32_t total);

// The engine reports progress within a file as a 32-bit word whose low 16 bits count
// 1/32768ths; the high half is ignored. Range 0 to 199, unclamped.
int EngineProgressPercent(uint32_t word);

}  // namespace ixo
