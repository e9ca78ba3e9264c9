#include "exe/reference_sites.h"


namespace ixo::engine {

namespace {

using site_tables::IsRipModRm;
using site_tables::kOneByte;
using site_tables::kTwoByte;

// The exactness argument (reference_sites.h): no byte that ends a site's non-operand part
// may let a decision go on.
constexpr bool TablesKeepSitesApart() {
  for (int b = 0; b < 256; ++b) {
    const bool endsSite = b == 0xE8 || b == 0xE9 || IsRipModRm(b);
    if (endsSite && (kOneByte[b] || kTwoByte[b] || b == 0x0F || b == 0x66 || b == 0xF2 || b == 0xF3 ||
                     (b & 0xF0) == 0x40)) {
      return false;
    }
    if ((b & 0xF0) == 0x80 && kTwoByte[b]) return false;  // the 8x of 0F 8x
  }
  return !kOneByte[0x0F] && !kOneByte[0x66] && !kOneByte[0xF2] && !kOneByte[0xF3];
}
static_assert(TablesKeepSitesApart(), "an opcode table lets a decision read into a later site's operand");

}  // namespace

std::vector<uint32_t> FindSites(const unsigned char* file, size_t size, const ImageLayout& layout) {
  std::vector<uint32_t> sites;
  ForEachSite(file, size, layout, [&](uint32_t p) { sites.push_back(p); });
  return sites;
}

}  // namespace ixo::engine
