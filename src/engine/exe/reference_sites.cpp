#include "exe/reference_sites.h"

#include <array>
#include <initializer_list>

namespace ixo::engine {

namespace {

using Table = std::array<bool, 256>;

constexpr Table MakeTable(std::initializer_list<int> ranges) {
  // Pairs [first, last].
  Table t{};
  const int* p = ranges.begin();
  for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
    for (int b = p[i]; b <= p[i + 1]; ++b) t[static_cast<size_t>(b)] = true;
  }
  return t;
}

// One-byte opcodes with a ModRM byte that commonly address memory: the ALU operations
// (00-03, 08-0B, ... 38-3B), movsxd, imul, the immediate groups, test, xchg, mov, lea,
// mov immediate, shifts, and the unary groups.
constexpr Table kOneByte = MakeTable({0x00, 0x03, 0x08, 0x0B, 0x10, 0x13, 0x18, 0x1B, 0x20, 0x23, 0x28, 0x2B,
                                      0x30, 0x33, 0x38, 0x3B, 0x63, 0x63, 0x69, 0x69, 0x6B, 0x6B, 0x80, 0x81,
                                      0x83, 0x8B, 0x8D, 0x8D, 0xC0, 0xC1, 0xC6, 0xC7, 0xD0, 0xD3, 0xF6, 0xF7,
                                      0xFE, 0xFF});

// Second bytes of 0F opcodes with a ModRM byte: SSE moves and arithmetic, nop, cmovcc,
// imul, movzx, movsx, movd/movq.
constexpr Table kTwoByte = MakeTable({0x10, 0x11, 0x1F, 0x1F, 0x28, 0x2A, 0x2C, 0x2C, 0x2E, 0x2F, 0x40, 0x4F,
                                      0x51, 0x51, 0x54, 0x59, 0x5A, 0x5F, 0x6E, 0x6F, 0x7E, 0x7F, 0xAF, 0xAF,
                                      0xB6, 0xB7, 0xBE, 0xBF, 0xD6, 0xD6, 0xEF, 0xEF});

constexpr bool IsRipModRm(int b) { return (b & 0xC7) == 0x05; }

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

size_t MatchSite(const unsigned char* c, size_t n, bool x64) {
  n = std::min(n, kSiteLookahead);
  if (n < 5) return 0;
  if (c[0] == 0xE8 || c[0] == 0xE9) return 1;
  if (c[0] == 0x0F && (c[1] & 0xF0) == 0x80) return n >= 6 ? 2 : 0;
  if (!x64) return 0;
  // n >= 5 covers every index read below; the operand check covers the rest.
  size_t i = 0;
  if (c[i] == 0x66 || c[i] == 0xF2 || c[i] == 0xF3) ++i;
  if ((c[i] & 0xF0) == 0x40) ++i;
  if (c[i] == 0x0F) {
    if (!kTwoByte[c[i + 1]]) return 0;
    i += 2;
  } else if (kOneByte[c[i]]) {
    ++i;
  } else {
    return 0;
  }
  if (!IsRipModRm(c[i])) return 0;
  const size_t operand = i + 1;
  return operand + 4 <= n ? operand : 0;
}

std::vector<uint32_t> FindSites(const unsigned char* file, size_t size, const ImageLayout& layout) {
  std::vector<uint32_t> sites;
  ForEachSite(file, size, layout, [&](uint32_t p) { sites.push_back(p); });
  return sites;
}

}  // namespace ixo::engine
