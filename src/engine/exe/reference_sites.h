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
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exe/image_layout.h"

namespace ixo::engine {

// The most bytes a decision looks at, operand included.
inline constexpr size_t kSiteLookahead = 9;

// The operand's offset from `code` (1 to 5) when a site starts at `code`, or 0. `n` is the
// number of bytes up to the end of the code range; only min(n, kSiteLookahead) of them are
// read, and a site's operand must lie inside them.
size_t MatchSite(const unsigned char* code, size_t n, bool x64);

// Calls visit(operandOffset) for every site in the code ranges of `layout`, in file order,
// over `file` (`size` bytes, the file the layout was read from). `visit` may rewrite the
// operand's 4 bytes in place: the scan never reads them.
template <typename Visit>
void ForEachSite(const unsigned char* file, size_t size, const ImageLayout& layout, Visit&& visit) {
  for (const CodeRange& range : layout.code) {
    const size_t end = std::min<size_t>(range.end, size);
    size_t pos = range.begin;
    while (pos < end) {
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
