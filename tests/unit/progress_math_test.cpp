/*
 * Pins the integer percentages the progress bars show: bytes extracted of one file, files finished
 * of an announced count, and the engine's reported progress word. The expected values fix
 * truncation rather than rounding, the absence of clamping, and the results for zero and near-4
 * GiB inputs.
 */
#include "progress_math.h"

#include <gtest/gtest.h>

#include <vector>

namespace ixo {
namespace {

// The per-file bar during an extraction: one position per 64 KiB chunk, reaching 100 with
// the last one.
std::vector<int> ExtractionPositions(uint32_t size) {
  std::vector<int> positions;
  // Each step adds a full 64 KiB chunk, or the remainder at the end, so the last position always
  // has done equal to size. For 202240 bytes: 65536, 131072 and 196608 give 32.4, 64.8 and 97.2,
  // truncated to 32, 64 and 97; the 5632-byte remainder gives 100.
  for (uint32_t done = 0; done < size;) {
    done += size - done < 65536 ? size - done : 65536;
    positions.push_back(ExtractPercent(done, size));
  }
  return positions;
}

TEST(ProgressMath, ExtractionChunks) {
  EXPECT_EQ(ExtractionPositions(202240), (std::vector<int>{32, 64, 97, 100})) << "the delivered engine library";
  const std::vector<int> patch = ExtractionPositions(1311719);
  EXPECT_EQ(patch.size(), 21u) << "the delivered patch file";
  EXPECT_EQ(patch[0], 4);
  EXPECT_EQ(patch[19], 99);
  EXPECT_EQ(patch[20], 100);
  EXPECT_EQ(ExtractionPositions(65536), (std::vector<int>{100})) << "exactly one chunk";
  EXPECT_EQ(ExtractionPositions(0), (std::vector<int>{})) << "an empty entry has no chunk";
  // 0xFFFFFFFF times 100 would wrap in 32 bits, so an exact 100 here shows the product is not
  // formed in uint32.
  EXPECT_EQ(ExtractPercent(0xFFFFFFFFu, 0xFFFFFFFFu), 100) << "sizes near 4 GiB do not overflow";
  EXPECT_EQ(ExtractPercent(0xFFFF0000u, 0xFFFFFFFFu), 99);
}

TEST(ProgressMath, OverallBar) {
  const struct {
    int32_t done;
    int32_t total;
    int percent;
    const char* why;
  } cases[] = {
      {1, 3, 33, "first of three"},
      {2, 3, 66, "truncated, not rounded"},
      {3, 3, 100, "last of three"},
      {29, 100, 28, "quotient first in double precision: 0.29 * 100 is 28.999..."},
      {57, 100, 56, "likewise 0.57 * 100"},
      {50, 100, 50, "exact"},
      {4, 3, 133, "more files finished than announced: not clamped"},
      {1, 0, 0, "no count announced yet (the window then leaves the bar alone)"},
  };
  for (const auto& c : cases) EXPECT_EQ(OverallPercent(c.done, c.total), c.percent) << c.why;
}

TEST(ProgressMath, EngineFileProgress) {
  const struct {
    uint32_t word;
    int percent;
    const char* why;
  } cases[] = {
      {0x8000, 100, "the whole file"},
      {0x4000, 50, "half"},
      {1, 0, "truncated toward zero"},
      {0, 0, "start"},
      {0xFFFF, 199, "the largest low half, unclamped"},
      {0x18000, 100, "the high half is ignored"},
      {0xFFFF0000u, 0, "only a high half"},
  };
  // Only the low 16 bits count, with 0x8000 as the whole file: 0xFFFF gives 65535 * 100 / 32768 =
  // 199.99, truncated to 199.
  for (const auto& c : cases) EXPECT_EQ(EngineProgressPercent(c.word), c.percent) << c.why;
}

}  // namespace
}  // namespace ixo
