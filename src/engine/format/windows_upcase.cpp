#include "format/windows_upcase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ixo::engine {

namespace {

// Every stride-th unit from first to last maps to itself plus delta; no other unit inside
// a run maps, and runs do not overlap.
struct UpcaseRun {
  char16_t first, last;
  uint8_t stride;
  int32_t delta;
};

// From the Unicode data by make_windows_upcase.py (how to regenerate: see that script).
constexpr UpcaseRun kRuns[] = {
#include "format/windows_upcase_table.inc"
};

}  // namespace

char16_t WindowsUpcase(char16_t unit) {
  if (unit < 0x80) return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 'a' + 'A') : unit;
  // The last run that starts at or before the unit.
  const UpcaseRun* run = std::upper_bound(std::begin(kRuns), std::end(kRuns), unit,
                                          [](char16_t u, const UpcaseRun& r) { return u < r.first; });
  if (run == std::begin(kRuns)) return unit;
  --run;
  if (unit > run->last || (unit - run->first) % run->stride != 0) return unit;
  return static_cast<char16_t>(unit + run->delta);
}

}  // namespace ixo::engine
