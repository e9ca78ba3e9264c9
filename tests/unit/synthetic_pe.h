// A synthetic 32-bit PE image for tests of the PE reader and of signed patchers.
#pragma once

#include <cstddef>
#include <vector>

#include "byte_order.h"

namespace ixo::test {

inline constexpr size_t kOptionalHeader = 0x98;
inline constexpr size_t kDataDirectories = kOptionalHeader + 96;
inline constexpr size_t kSecurityDirectory = kDataDirectories + 4 * 8;
inline constexpr size_t kSectionTable = kOptionalHeader + 224;

// The headers of a 32-bit PE image without sections, `size` bytes in all.
inline std::vector<unsigned char> MinimalPe(size_t size) {
  std::vector<unsigned char> pe(size, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  StoreLE32(&pe[0x3C], 0x80);
  StoreLE32(&pe[0x80], 0x00004550);  // "PE\0\0"
  pe[0x84] = 0x4C;                   // i386
  pe[0x85] = 0x01;
  pe[0x94] = 224;  // optional header size: 96 bytes and 16 data directories
  pe[kOptionalHeader] = 0x0B;
  pe[kOptionalHeader + 1] = 0x01;
  StoreLE32(&pe[kOptionalHeader + 60], 0x200);  // SizeOfHeaders
  StoreLE32(&pe[kOptionalHeader + 92], 16);
  return pe;
}

// Adds the one section of the image: `rawSize` bytes at file offset `rawOffset`, mapped at `rva`.
inline void AddSection(std::vector<unsigned char>& pe, uint32_t rva, uint32_t rawOffset, uint32_t rawSize) {
  pe[0x86] = 1;
  StoreLE32(&pe[kSectionTable + 8], rawSize);
  StoreLE32(&pe[kSectionTable + 12], rva);
  StoreLE32(&pe[kSectionTable + 16], rawSize);
  StoreLE32(&pe[kSectionTable + 20], rawOffset);
}

// A bare patcher program as the tools accept it: a 32-bit GUI program, one section.
inline std::vector<unsigned char> GuiProgram(uint16_t subsystem = 2, uint16_t characteristics = 0x0102) {
  std::vector<unsigned char> pe = MinimalPe(0x400);
  AddSection(pe, 0x1000, 0x200, 0x200);
  StoreLE16(&pe[0x96], characteristics);
  StoreLE16(&pe[kOptionalHeader + 68], subsystem);
  return pe;
}

// A library exporting `name`: the export directory and its one name in its one section.
inline std::vector<unsigned char> LibraryExporting(const char* name) {
  std::vector<unsigned char> pe = GuiProgram(2, 0x2102);
  StoreLE32(&pe[kDataDirectories], 0x1000);  // export directory RVA
  StoreLE32(&pe[kDataDirectories + 4], 0x100);
  const size_t dir = 0x200;
  StoreLE32(&pe[dir + 24], 1);       // one name
  StoreLE32(&pe[dir + 32], 0x1040);  // its RVA table
  StoreLE32(&pe[0x240], 0x1050);     // the name's RVA
  for (size_t i = 0; name[i]; ++i) pe[0x250 + i] = static_cast<unsigned char>(name[i]);
  return pe;
}

}  // namespace ixo::test
