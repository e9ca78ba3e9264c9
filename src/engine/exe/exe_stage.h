// Whether the executable stage is worth it for one pair of files, and its output when it
// is (builder only, in ixo_engine_diff).
//
// The stage pays when the projected new file agrees with the old one on more operand bytes
// than the new file as it is: for each site p of the new file inside an aligned range, the
// 4 bytes at F(p) in the old file are compared with the new operand, then with the
// projected one. Each operand that starts to agree saves the byte diff a few bytes; the
// serialized alignment is the price. A file that is not an image, or has no aligned code,
// costs one header parse (and the alignment, for an image).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "exe/address_map.h"

namespace ixo::engine {

// The builder's alignment of a pair: the ranges of AlignFiles, and the tail shift (how far
// targets behind the end of the new file moved: the most common move among aligned
// references to such targets; the size difference when there are none). nullopt when a
// file is 4 GiB or larger.
struct ExeAlignment {
  AddressMap map;
  int64_t tailShift = 0;
};
std::optional<ExeAlignment> AlignExecutables(const unsigned char* old, size_t oldSize, const unsigned char* neu,
                                             size_t newSize);

struct ExeStageStats {
  bool image = false;           // the new file is an image (ParseImage)
  size_t sites = 0;             // reference sites of the new file
  size_t alignedSites = 0;      // of them, inside an aligned range
  size_t equalPlain = 0;        // aligned sites whose operand equals the old bytes at F(p)
  size_t equalProjected = 0;    // the same, once projected
  size_t ranges = 0;            // aligned ranges
  size_t alignmentBytes = 0;    // their serialized size
  bool chosen = false;          // PlanExeStage returned a plan
};

struct ExeStagePlan {
  std::string alignment;                // EncodeAlignment: what apply needs besides the byte diff
  std::vector<unsigned char> projected; // the new file, projected: the byte diff's target
  // The operands that start to agree outweigh the alignment so far that no byte diff of the
  // plain file needs to confirm the choice (bench/results/exe-stage.md).
  bool sure = false;
};

// The plan for turning `neu` into `old`-like bytes, or nullopt when the stage would not
// help (the plain byte diff is then the way). `stats`, if given, says why.
std::optional<ExeStagePlan> PlanExeStage(const unsigned char* old, size_t oldSize, const unsigned char* neu,
                                         size_t newSize, ExeStageStats* stats = nullptr);

// The same decision for a file the builder diffs in pieces, where no byte diff of the
// whole file confirms it: the operand count alone decides, with a wider margin. When it
// is taken, `neu` is projected in place (no second copy of a large file) and the returned
// string is the alignment; nullopt leaves `neu` as it was.
std::optional<std::string> ProjectInPlace(const unsigned char* old, size_t oldSize, std::vector<unsigned char>* neu,
                                          ExeStageStats* stats = nullptr);

}  // namespace ixo::engine
