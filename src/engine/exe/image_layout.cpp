/*
 * Finds the file-offset ranges of machine code in a PE or ELF executable by reading only a bounded
 * header prefix. ParseImage trims the prefix to kImageHeaderLimit and picks a parser from the
 * leading magic bytes. ParsePe keeps sections flagged as code or executable, and ParseElf keeps
 * executable loadable segments. Each parser passes raw (offset, size) pairs, along with the end of
 * the header bytes it read, to Finish. Finish clamps the pairs, sorts them and merges them into
 * disjoint ranges.
 */
#include "exe/image_layout.h"

#include <algorithm>

namespace ixo::engine {

namespace {

// Little-endian reads over the header window; every caller checks the bounds first.
uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// Each byte is widened before shifting, so the top byte's shift by 24 never works on a signed int.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// The low word comes first; the high word is shifted up by 32.
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// A section counts as code when either of these two flags is set.
constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;
// Size of one PE section table entry; entry i starts at table + 40 * i.
constexpr size_t kPeSectionHeader = 40;

// A program header counts as code only when it has this type and this flag.
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPfX = 1;

// Offsets and sizes as the headers give them, unclamped, in 64 bits so they can be compared
// without overflow.
struct Candidate {
  uint64_t offset, size;
};

// Clamps the candidates to [headerEnd, fileSize), sorts and merges them.
std::optional<ImageLayout> Finish(ImageKind kind, uint64_t headerEnd, const std::vector<Candidate>& candidates,
                                  uint64_t fileSize) {
  std::vector<CodeRange> ranges;
  for (const Candidate& c : candidates) {
    // Code may never start inside bytes the parser read, so the start is raised to headerEnd.
    const uint64_t begin = std::max(c.offset, headerEnd);
    // offset + size may not fit: compare without adding.
    const uint64_t end = c.offset >= fileSize ? fileSize : c.offset + std::min(c.size, fileSize - c.offset);
    // Empty or inverted ranges are dropped. For example, offset 0x200, size 0x1000, fileSize 0x800
    // and headerEnd 0x400 give [0x400, 0x800). The casts hold because ParseImage rejects files
    // above UINT32_MAX.
    if (begin < end) ranges.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
  }
  std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
  ImageLayout layout;
  layout.kind = kind;
  layout.headerEnd = static_cast<uint32_t>(headerEnd);
  for (const CodeRange& r : ranges) {
    // Overlapping or touching ranges merge: [0x400, 0x600) followed by [0x600, 0x700) becomes
    // [0x400, 0x700).
    if (!layout.code.empty() && r.begin <= layout.code.back().end) {
      layout.code.back().end = std::max(layout.code.back().end, r.end);
    } else {
      layout.code.push_back(r);
    }
  }
  // When no code byte remains, the file is treated as not an image.
  if (layout.code.empty()) return std::nullopt;
  return layout;
}

std::optional<ImageLayout> ParsePe(const unsigned char* h, size_t n, uint64_t fileSize) {
  // The offset of the PE header is read from 0x3C..0x40, so those bytes must be present.
  if (n < 0x40) return std::nullopt;
  const uint64_t pe = Le32(h + 0x3C);
  // The PE signature plus the 20-byte file header (24 bytes in total) must lie inside the prefix.
  if (pe > n || n - pe < 24 || Le32(h + pe) != 0x00004550) return std::nullopt;
  const uint32_t machine = Le16(h + pe + 4);
  const uint32_t sections = Le16(h + pe + 6);
  const uint64_t optional = pe + 24;
  // The section table follows the optional header, whose size is stored at pe + 20.
  const uint64_t table = optional + Le16(h + pe + 20);
  if (optional + 2 > n) return std::nullopt;
  const uint32_t magic = Le16(h + optional);
  ImageKind kind;
  // Only the i386 machine with the PE32 magic, or the x86-64 machine with the PE32+ magic, is
  // accepted.
  if (machine == 0x14C && magic == 0x10B) kind = ImageKind::kPe32;
  else if (machine == 0x8664 && magic == 0x20B) kind = ImageKind::kPe64;
  else return std::nullopt;
  // Computed in 64 bits, so a section count up to 0xFFFF times 40 cannot wrap.
  const uint64_t tableEnd = table + uint64_t{sections} * kPeSectionHeader;
  if (tableEnd > n) return std::nullopt;
  std::vector<Candidate> candidates;
  for (uint32_t i = 0; i < sections; ++i) {
    const unsigned char* s = h + table + uint64_t{i} * kPeSectionHeader;
    const uint32_t characteristics = Le32(s + 36);
    if ((characteristics & (kScnCntCode | kScnMemExecute)) == 0) continue;
    // Raw data pointer at +20 and raw size at +16: a file offset and a length.
    candidates.push_back({Le32(s + 20), Le32(s + 16)});
  }
  // headerEnd is the farthest byte read: the DOS header, the optional-header magic, or the end of
  // the section table.
  return Finish(kind, std::max<uint64_t>({0x40, optional + 2, tableEnd}), candidates, fileSize);
}

std::optional<ImageLayout> ParseElf(const unsigned char* h, size_t n, uint64_t fileSize) {
  // Requires the ELF magic and the little-endian data encoding at byte 5.
  if (n < 16 || h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[5] != 1) return std::nullopt;
  const bool is64 = h[4] == 2;
  if (!is64 && h[4] != 1) return std::nullopt;
  const size_t headerSize = is64 ? 64 : 52;
  if (n < headerSize) return std::nullopt;
  if (Le16(h + 18) != (is64 ? 62u : 3u)) return std::nullopt;  // EM_X86_64, EM_386
  const uint64_t phoff = is64 ? Le64(h + 32) : Le32(h + 28);
  const uint32_t entrySize = Le16(h + (is64 ? 54 : 42));
  const uint32_t count = Le16(h + (is64 ? 56 : 44));
  // 0xFFFF would send the real count to the first section header: not supported.
  if (count == 0 || count == 0xFFFF || entrySize < (is64 ? 56u : 32u)) return std::nullopt;
  // Dividing instead of multiplying checks that the table fits in n without overflow.
  if (phoff > n || (n - phoff) / entrySize < count) return std::nullopt;
  const uint64_t tableEnd = phoff + uint64_t{count} * entrySize;
  std::vector<Candidate> candidates;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* p = h + phoff + uint64_t{i} * entrySize;
    const uint32_t type = Le32(p);
    // p_flags sits right after p_type in ELF64, but after the file fields (at 24) in ELF32.
    const uint32_t flags = Le32(p + (is64 ? 4 : 24));
    if (type != kPtLoad || (flags & kPfX) == 0) continue;
    // p_offset and p_filesz: the segment's bytes in the file, not its memory size.
    if (is64) candidates.push_back({Le64(p + 8), Le64(p + 32)});
    else candidates.push_back({Le32(p + 4), Le32(p + 16)});
  }
  return Finish(is64 ? ImageKind::kElf64 : ImageKind::kElf32, std::max<uint64_t>(tableEnd, headerSize), candidates,
                fileSize);
}

}  // namespace

std::optional<ImageLayout> ParseImage(const unsigned char* prefix, size_t prefixSize, uint64_t fileSize) {
  // Every offset must fit the uint32_t fields of CodeRange.
  if (fileSize > UINT32_MAX) return std::nullopt;
  const size_t n = static_cast<size_t>(std::min<uint64_t>({prefixSize, fileSize, kImageHeaderLimit}));
  if (n >= 2 && prefix[0] == 'M' && prefix[1] == 'Z') return ParsePe(prefix, n, fileSize);
  // Only the first byte is tested here; ParseElf checks the rest of the magic.
  if (n >= 4 && prefix[0] == 0x7F) return ParseElf(prefix, n, fileSize);
  return std::nullopt;
}

}  // namespace ixo::engine
