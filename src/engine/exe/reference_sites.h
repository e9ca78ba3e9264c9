// The reference sites of machine code: the 4-byte operands the executable stage rewrites.
//
// Inside each code range a scan runs forward like a branch filter. At each position it
// asks MatchSite whether a site starts there:
//   E8 / E9 rel32               call, jmp
//   0F 80..8F rel32             jcc
//   x86-64 only: [66|F2|F3] [REX] (op | 0F op2) ModRM disp32, ModRM = 00 reg 101: a RIP-relative
//   operand, for the common opcodes of the two tables in reference_sites.cpp.
// A site's operand is the only part the stage changes, and the scan resumes behind it.
//
// Why the transformed file has the same sites: a decision at position i reads bytes from i
// onward and stops at the first byte it rejects or at the ModRM byte, always in front of
// the operand it finds. It never reads a byte of an earlier site's operand (the scan
// skipped it), and it never reads past the last non-operand byte of a later site
// (E8/E9, the 8x of 0F 8x, or a RIP ModRM): those bytes are in no table that lets a
// decision go on (the tables' static checks in reference_sites.cpp). So every decision
// reads only bytes the stage never changes, and scanning the transformed bytes makes the
// same decisions. A byte taken for an opcode by mistake costs size, never correctness.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "exe/image_layout.h"

namespace ixo::engine {

// The most bytes a decision looks at, operand included.
inline constexpr size_t kSiteLookahead = 9;

namespace site_tables {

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
inline constexpr Table kOneByte = MakeTable({0x00, 0x03, 0x08, 0x0B, 0x10, 0x13, 0x18, 0x1B, 0x20, 0x23, 0x28, 0x2B,
                                             0x30, 0x33, 0x38, 0x3B, 0x63, 0x63, 0x69, 0x69, 0x6B, 0x6B, 0x80, 0x81,
                                             0x83, 0x8B, 0x8D, 0x8D, 0xC0, 0xC1, 0xC6, 0xC7, 0xD0, 0xD3, 0xF6, 0xF7,
                                             0xFE, 0xFF});

// Second bytes of 0F opcodes with a ModRM byte: SSE moves and arithmetic, nop, cmovcc,
// imul, movzx, movsx, movd/movq.
inline constexpr Table kTwoByte = MakeTable({0x10, 0x11, 0x1F, 0x1F, 0x28, 0x2A, 0x2C, 0x2C, 0x2E, 0x2F, 0x40, 0x4F,
                                             0x51, 0x51, 0x54, 0x59, 0x5A, 0x5F, 0x6E, 0x6F, 0x7E, 0x7F, 0xAF, 0xAF,
                                             0xB6, 0xB7, 0xBE, 0xBF, 0xD6, 0xD6, 0xEF, 0xEF});

constexpr bool IsRipModRm(int b) { return (b & 0xC7) == 0x05; }

// Per byte, for the skip below: kBranch when a site may start at it without a ModRM (call,
// jmp, and the 0F of jcc), kRip when it may be a RIP-relative ModRM.
inline constexpr uint8_t kBranch = 1, kRip = 2;
using Flags = std::array<uint8_t, 256>;
constexpr Flags MakeSiteFlags() {
  Flags t{};
  for (int b = 0; b < 256; ++b) t[static_cast<size_t>(b)] = IsRipModRm(b) ? kRip : 0;
  t[0x0F] |= kBranch;
  t[0xE8] |= kBranch;
  t[0xE9] |= kBranch;
  return t;
}
inline constexpr Flags kSiteFlags = MakeSiteFlags();

}  // namespace site_tables

// The operand's offset from `code` (1 to 5) when a site starts at `code`, or 0. `n` is the
// number of bytes up to the end of the code range; only min(n, kSiteLookahead) of them are
// read, and a site's operand must lie inside them. Inline: the scans ask at every byte of
// the code.
inline size_t MatchSite(const unsigned char* c, size_t n, bool x64) {
  using namespace site_tables;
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

// The first position in [p, stop) at which a site may start, or max(p, stop): the positions
// skipped are ones where MatchSite says 0 whatever follows. A site starts with E8, E9 or
// 0F, or (x86-64) has its RIP ModRM 1 to 4 bytes on. Reads up to c[stop + 3]: the caller
// keeps a whole lookahead behind every position it asks about.
inline size_t NextSiteCandidateScalar(const unsigned char* c, size_t p, size_t stop, bool x64) {
  using namespace site_tables;
  if (p >= stop) return p;
  if (x64) {
    // One lookup per byte: a branch byte at i makes i a candidate, a RIP ModRM at i makes
    // the four positions in front of it candidates. A RIP ModRM up to four bytes behind a
    // branch byte makes a nearer one.
    const auto inFront = [p](size_t rip) { return rip >= p + 4 ? rip - 4 : p; };
    for (size_t i = p; i < stop + 4; ++i) {
      const uint8_t f = kSiteFlags[c[i]];
      if ((f & kRip) && i > p) return inFront(i);
      if ((f & kBranch) && i < stop) {
        for (size_t j = i + 1; j <= i + 4; ++j) {
          if (kSiteFlags[c[j]] & kRip) return inFront(j);
        }
        return i;
      }
    }
    return stop;
  }
  while (p < stop && !(kSiteFlags[c[p]] & kBranch)) ++p;
  return p;
}

#if defined(__SSE2__)
// The same, sixteen positions at a time where SSE2 is there (every x86-64).
inline size_t NextSiteCandidate(const unsigned char* c, size_t p, size_t stop, bool x64) {
  const __m128i f0 = _mm_set1_epi8(0x0F), e8 = _mm_set1_epi8(static_cast<char>(0xE8)),
                e9 = _mm_set1_epi8(static_cast<char>(0xE9)), ripMask = _mm_set1_epi8(static_cast<char>(0xC7)),
                rip = _mm_set1_epi8(0x05);
  const auto isRip = [&](const unsigned char* at) {
    return _mm_cmpeq_epi8(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), ripMask), rip);
  };
  // Positions p .. p + 15 read bytes up to c[p + 19] <= c[stop + 3].
  for (; p + 16 <= stop; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, f0), _mm_cmpeq_epi8(v, e8)), _mm_cmpeq_epi8(v, e9));
    if (x64) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(isRip(c + p + 1), isRip(c + p + 2)),
                                           _mm_or_si128(isRip(c + p + 3), isRip(c + p + 4))));
    }
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(mask));
  }
  return NextSiteCandidateScalar(c, p, stop, x64);
}
#else
inline size_t NextSiteCandidate(const unsigned char* c, size_t p, size_t stop, bool x64) {
  return NextSiteCandidateScalar(c, p, stop, x64);
}
#endif

// Calls visit(operandOffset) for every site in the code ranges of `layout`, in file order,
// over `file` (`size` bytes, the file the layout was read from). `visit` may rewrite the
// operand's 4 bytes in place: the scan never reads them.
template <typename Visit>
void ForEachSite(const unsigned char* file, size_t size, const ImageLayout& layout, Visit&& visit) {
  for (const CodeRange& range : layout.code) {
    const size_t end = std::min<size_t>(range.end, size);
    size_t pos = range.begin;
    while (pos < end) {
      if (end - pos >= kSiteLookahead) pos = NextSiteCandidate(file, pos, end - kSiteLookahead + 1, layout.is64());
      const size_t operand = MatchSite(file + pos, end - pos, layout.is64());
      if (operand == 0) {
        ++pos;
        continue;
      }
      visit(static_cast<uint32_t>(pos + operand));
      pos += operand + 4;
    }
  }
}

// The operand offsets of every site, in file order.
std::vector<uint32_t> FindSites(const unsigned char* file, size_t size, const ImageLayout& layout);

}  // namespace ixo::engine
