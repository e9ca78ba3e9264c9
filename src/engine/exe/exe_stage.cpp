#include "exe/exe_stage.h"

#include <cstring>

#include "byte_order.h"
#include "exe/address_map.h"
#include "exe/alignment.h"
#include "exe/image_layout.h"
#include "exe/projection.h"
#include "exe/reference_sites.h"

namespace ixo::engine {

namespace {

// An operand that starts to agree with the old file is worth about this many bytes of
// byte diff; the alignment costs its serialized size (bench/results/exe-stage.md).
constexpr size_t kBytesPerAgreeingSite = 2;

}  // namespace

std::optional<ExeStagePlan> PlanExeStage(const unsigned char* old, size_t oldSize, const unsigned char* neu,
                                         size_t newSize, ExeStageStats* stats) {
  ExeStageStats local;
  ExeStageStats& s = stats ? *stats : local;
  s = ExeStageStats();
  const std::optional<ImageLayout> layout = ParseImage(neu, newSize, newSize);
  if (!layout || oldSize > UINT32_MAX) return std::nullopt;
  s.image = true;
  std::optional<AddressMap> map = AddressMap::Make(AlignFiles(old, oldSize, neu, newSize));
  if (!map) return std::nullopt;  // AlignFiles gives disjoint ranges: not expected
  const std::optional<ReferenceProjection> projection = ReferenceProjection::Make(*map, oldSize, newSize);
  if (!projection) return std::nullopt;
  s.ranges = map->ranges().size();

  const std::vector<uint32_t> sites = FindSites(neu, newSize, *layout);
  s.sites = sites.size();
  size_t next = 0;  // ranges in new order, walked along the sites
  const std::vector<AlignedRange>& ranges = map->ranges();
  for (uint32_t p : sites) {
    while (next < ranges.size() && uint64_t{ranges[next].newStart} + ranges[next].length < uint64_t{p} + 4) ++next;
    if (next == ranges.size() || ranges[next].newStart > p) continue;
    const uint32_t q = map->Forward(p);
    if (uint64_t{q} + 4 > oldSize) continue;
    ++s.alignedSites;
    const uint32_t oldOperand = LoadLE32(old + q);
    const uint32_t operand = LoadLE32(neu + p);
    s.equalPlain += operand == oldOperand;
    s.equalProjected += projection->Project(p, operand) == oldOperand;
  }
  ExeStagePlan plan;
  plan.alignment = EncodeAlignment(*map);
  s.alignmentBytes = plan.alignment.size();
  if (s.equalProjected <= s.equalPlain ||
      (s.equalProjected - s.equalPlain) * kBytesPerAgreeingSite <= s.alignmentBytes) {
    return std::nullopt;
  }
  plan.projected.assign(neu, neu + newSize);
  ProjectReferences(plan.projected.data(), plan.projected.size(), *projection);
  s.chosen = true;
  return plan;
}

}  // namespace ixo::engine
