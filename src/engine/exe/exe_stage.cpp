#include "exe/exe_stage.h"

#include <unordered_map>

#include "byte_order.h"
#include "exe/alignment.h"
#include "exe/image_layout.h"
#include "exe/projection.h"
#include "exe/reference_sites.h"

namespace ixo::engine {

namespace {

// An operand that starts to agree with the old file is worth about this many bytes of
// byte diff; the alignment costs its serialized size (bench/results/exe-stage.md).
constexpr size_t kBytesPerAgreeingSite = 2;

// Measured on real pairs (PE and ELF, 14 KB to 9 MB): where that estimate was at least 8
// times the alignment's size, the projected form always came out at least 10 % smaller in
// the coded streams; below it, the plain file won now and then.
constexpr size_t kSureMargin = 8;

// The sites of `neu` whose operand lies inside an aligned range, with the offset of the same
// operand in the old file.
template <typename Visit>
void ForEachAlignedSite(const std::vector<uint32_t>& sites, const AddressMap& map, size_t oldSize, Visit visit) {
  const std::vector<AlignedRange>& ranges = map.ranges();
  size_t next = 0;  // ranges in new order, walked along the sites
  for (uint32_t p : sites) {
    while (next < ranges.size() && uint64_t{ranges[next].newStart} + ranges[next].length < uint64_t{p} + 4) ++next;
    if (next == ranges.size() || ranges[next].newStart > p) continue;
    const uint32_t q = map.Forward(p);
    if (uint64_t{q} + 4 <= oldSize) visit(p, q);
  }
}

}  // namespace

std::optional<ExeAlignment> AlignExecutables(const unsigned char* old, size_t oldSize, const unsigned char* neu,
                                             size_t newSize) {
  if (oldSize > UINT32_MAX || newSize > UINT32_MAX) return std::nullopt;
  std::optional<AddressMap> map = AddressMap::Make(AlignFiles(old, oldSize, neu, newSize));
  if (!map) return std::nullopt;  // AlignFiles gives disjoint ranges: not expected
  int64_t tailShift = static_cast<int64_t>(oldSize) - static_cast<int64_t>(newSize);
  if (const std::optional<ImageLayout> layout = ParseImage(neu, newSize, newSize)) {
    std::unordered_map<int64_t, size_t> moves;
    ForEachAlignedSite(FindSites(neu, newSize, *layout), *map, oldSize, [&](uint32_t p, uint32_t q) {
      const int64_t target = int64_t{p} + 4 + static_cast<int32_t>(LoadLE32(neu + p));
      const int64_t oldTarget = int64_t{q} + 4 + static_cast<int32_t>(LoadLE32(old + q));
      if (target >= static_cast<int64_t>(newSize) && oldTarget >= static_cast<int64_t>(oldSize)) {
        ++moves[oldTarget - target];
      }
    });
    size_t best = 0;
    for (const auto& [move, count] : moves) {
      // Ties go to the smaller move, so that the result does not depend on the hash order.
      if (count > best || (count == best && move < tailShift)) {
        best = count;
        tailShift = move;
      }
    }
  }
  return ExeAlignment{std::move(*map), tailShift};
}

namespace {

struct Decision {
  std::string alignment;
  ReferenceProjection projection;
};

// Taken when the operands that start to agree, each worth about kBytesPerAgreeingSite
// bytes of byte diff, save more than `margin` times the alignment's serialized size.
std::optional<Decision> Decide(const unsigned char* old, size_t oldSize, const unsigned char* neu, size_t newSize,
                               size_t margin, ExeStageStats& s) {
  s = ExeStageStats();
  const std::optional<ImageLayout> layout = ParseImage(neu, newSize, newSize);
  if (!layout || oldSize > UINT32_MAX) return std::nullopt;
  s.image = true;
  const std::optional<ExeAlignment> alignment = AlignExecutables(old, oldSize, neu, newSize);
  if (!alignment) return std::nullopt;
  std::optional<ReferenceProjection> projection =
      ReferenceProjection::Make(alignment->map, oldSize, newSize, alignment->tailShift);
  if (!projection) return std::nullopt;
  s.ranges = alignment->map.ranges().size();

  const std::vector<uint32_t> sites = FindSites(neu, newSize, *layout);
  s.sites = sites.size();
  ForEachAlignedSite(sites, alignment->map, oldSize, [&](uint32_t p, uint32_t q) {
    ++s.alignedSites;
    const uint32_t oldOperand = LoadLE32(old + q);
    const uint32_t operand = LoadLE32(neu + p);
    s.equalPlain += operand == oldOperand;
    s.equalProjected += projection->Project(p, operand) == oldOperand;
  });
  std::string encoded = EncodeAlignment(alignment->map, alignment->tailShift);
  s.alignmentBytes = encoded.size();
  if (s.equalProjected <= s.equalPlain ||
      (s.equalProjected - s.equalPlain) * kBytesPerAgreeingSite <= s.alignmentBytes * margin) {
    return std::nullopt;
  }
  s.chosen = true;
  return Decision{std::move(encoded), std::move(*projection)};
}

}  // namespace

std::optional<ExeStagePlan> PlanExeStage(const unsigned char* old, size_t oldSize, const unsigned char* neu,
                                         size_t newSize, ExeStageStats* stats) {
  ExeStageStats local;
  std::optional<Decision> d = Decide(old, oldSize, neu, newSize, 1, stats ? *stats : local);
  if (!d) return std::nullopt;
  ExeStagePlan plan;
  const ExeStageStats& s = stats ? *stats : local;
  plan.sure = (s.equalProjected - s.equalPlain) * kBytesPerAgreeingSite >= s.alignmentBytes * kSureMargin;
  plan.alignment = std::move(d->alignment);
  plan.projected.assign(neu, neu + newSize);
  ProjectReferences(plan.projected.data(), plan.projected.size(), d->projection);
  return plan;
}

std::optional<std::string> ProjectInPlace(const unsigned char* old, size_t oldSize, std::vector<unsigned char>* neu,
                                          ExeStageStats* stats) {
  ExeStageStats local;
  // Without a byte diff to confirm it, the estimate must clear the side data twice over.
  std::optional<Decision> d = Decide(old, oldSize, neu->data(), neu->size(), 2, stats ? *stats : local);
  if (!d) return std::nullopt;
  ProjectReferences(neu->data(), neu->size(), d->projection);
  return std::move(d->alignment);
}

}  // namespace ixo::engine
