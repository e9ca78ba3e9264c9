/*
 * Whole percentages for the progress window, truncated toward zero.
 */
#include "progress_math.h"

namespace ixo {

int ExtractPercent(uint32_t written, uint32_t total) {
  if (total == 0) return 0;
  return static_cast<int>(static_cast<double>(written) / static_cast<double>(total) * 100.0);
}

int OverallPercent(int32_t done, int32_t total) {
  if (total == 0) return 0;
  return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

int EngineProgressPercent(uint32_t word) {
  // 0x8000 gives 100; 0xFFFF gives 199.
  return static_cast<int>((word & 0xFFFFu) * 100u / 32768u);
}

}  // namespace ixo
