// Where the machine code of an executable lies: the file-offset ranges of its code, read
// from the headers at the start of the file. Recognises PE32 (i386), PE32+ (x86-64),
// ELF32 (i386) and ELF64 (x86-64), little-endian; anything else is not an image.
//
// The layout is a function of the first min(fileSize, kImageHeaderLimit) bytes and of the
// file size only, and every code range starts behind the last header byte the parser
// read. So the executable stage never changes a byte the parser reads, and a streaming
// decoder that holds that prefix finds the same layout in the transformed file as the
// builder found in the original. This behaviour is part of the patch format: changing it
// changes what old patches decode to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ixo::engine {

// The most header bytes the parser reads (and a streaming decoder holds back).
inline constexpr size_t kImageHeaderLimit = 64 << 10;

enum class ImageKind : uint8_t { kPe32, kPe64, kElf32, kElf64 };

struct CodeRange {
  uint32_t begin = 0;  // file offsets, [begin, end)
  uint32_t end = 0;
};

struct ImageLayout {
  ImageKind kind = ImageKind::kPe32;
  uint32_t headerEnd = 0;          // one past the last header byte read; code starts at or behind it
  std::vector<CodeRange> code;     // sorted, disjoint, non-empty, inside [headerEnd, fileSize)

  bool is64() const { return kind == ImageKind::kPe64 || kind == ImageKind::kElf64; }
};

// Reads the layout from `prefix`, the first `prefixSize` bytes of a file of `fileSize`
// bytes. Only the first min(prefixSize, fileSize, kImageHeaderLimit) bytes are read; pass at
// least min(fileSize, kImageHeaderLimit) to get the file's own layout. nullopt when the
// bytes are not a supported image, when a header lies behind those bytes, when the file is
// 4 GiB or larger, or when no code range remains.
std::optional<ImageLayout> ParseImage(const unsigned char* prefix, size_t prefixSize, uint64_t fileSize);

}  // namespace ixo::engine
