/*
 * Reads PE headers, import names and export names through a ByteSource, bounds-checking every read
 * against fileSize before making it. ReadPeImage must run first: it builds the section list that
 * RvaToOffset uses to turn RVAs into file offsets, and both name readers rely on that list.
 * Damaged headers make ReadPeImage return nullopt. A damaged name table gives an empty list, never
 * part of one.
 */
#include "pe_image.h"

#include "byte_order.h"

namespace ixo {

namespace {

// The bounds test subtracts instead of adding, so an offset near 2^64 cannot wrap. With fileSize
// 10, offset 7 leaves 3 bytes and fails; offset 11 fails the first test.
bool ReadWord(ByteSource& source, uint64_t fileSize, uint64_t offset, uint32_t* value) {
  unsigned char b[4];
  if (offset > fileSize || fileSize - offset < 4 || !source.ReadAt(offset, b, 4)) return false;
  *value = LoadLE32(b);
  return true;
}

bool ReadHalf(ByteSource& source, uint64_t fileSize, uint64_t offset, uint16_t* value) {
  unsigned char b[2];
  if (offset > fileSize || fileSize - offset < 2 || !source.ReadAt(offset, b, 2)) return false;
  *value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

// The file offset of an RVA, through the section that holds it.
std::optional<uint64_t> RvaToOffset(const PeImage& image, uint32_t rva) {
  for (const PeSection& s : image.sections) {
    // The span is the larger of the two sizes, so an RVA past the raw data but inside the virtual
    // size is found and then refused. With virtualAddress 0x1000, virtualSize 0x2000, rawSize
    // 0x800 and rawOffset 0x400, RVA 0x1100 maps to 0x500, while RVA 0x1900 gives nullopt. The
    // first section whose span holds the RVA decides.
    const uint32_t span = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
    if (rva >= s.virtualAddress && rva - s.virtualAddress < span) {
      const uint32_t within = rva - s.virtualAddress;
      if (within >= s.rawSize) return std::nullopt;
      return static_cast<uint64_t>(s.rawOffset) + within;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PeImage> ReadPeImage(ByteSource& source, uint64_t fileSize) {
  uint16_t mz = 0;
  if (!ReadHalf(source, fileSize, 0, &mz) || mz != 0x5A4D) return std::nullopt;
  PeImage image;
  uint32_t signature = 0;
  if (!ReadWord(source, fileSize, 0x3C, &image.headerOffset) ||
      !ReadWord(source, fileSize, image.headerOffset, &signature) || signature != 0x00004550) {
    return std::nullopt;
  }
  const uint64_t coff = static_cast<uint64_t>(image.headerOffset) + 4;
  uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
  if (!ReadHalf(source, fileSize, coff, &image.machine) || !ReadHalf(source, fileSize, coff + 2, &sectionCount) ||
      !ReadHalf(source, fileSize, coff + 16, &optionalSize) ||
      !ReadHalf(source, fileSize, coff + 18, &image.characteristics)) {
    return std::nullopt;
  }
  const uint64_t optional = coff + 20;
  if (!ReadHalf(source, fileSize, optional, &magic) || (magic != 0x10B && magic != 0x20B)) return std::nullopt;
  image.is64 = magic == 0x20B;
  // At least 70 optional-header bytes are needed for the two-byte subsystem at offset 68 to lie
  // inside it.
  if (optionalSize < 70 || !ReadHalf(source, fileSize, optional + 68, &image.subsystem)) return std::nullopt;
  // The data directories start 96 bytes into a PE32 optional header and 112 into PE32+; the dword
  // just before them counts the entries.
  const uint64_t directories = optional + (image.is64 ? 112 : 96);
  uint32_t directoryCount = 0, sizeOfHeaders = 0;
  if (!ReadWord(source, fileSize, directories - 4, &directoryCount) ||
      !ReadWord(source, fileSize, optional + 60, &sizeOfHeaders)) {
    return std::nullopt;
  }
  // The 64-bit product keeps a huge count from wrapping; the directory table must fit inside the
  // optional header the file declares.
  if (directories + 8ull * directoryCount > optional + optionalSize) return std::nullopt;
  if (directoryCount > 0 && (!ReadWord(source, fileSize, directories, &image.exportRva) ||
                             !ReadWord(source, fileSize, directories + 4, &image.exportSize))) {
    return std::nullopt;
  }
  // Each directory entry is 8 bytes: address then size. Entry 0 is exports, entry 1 imports, entry
  // 4 the certificate table.
  if (directoryCount > 1 && !ReadWord(source, fileSize, directories + 8, &image.importRva)) return std::nullopt;
  if (directoryCount > 4) {
    image.securityDirOffset = static_cast<uint32_t>(directories + 4 * 8);
    if (!ReadWord(source, fileSize, image.securityDirOffset, &image.certificateOffset) ||
        !ReadWord(source, fileSize, image.securityDirOffset + 4, &image.certificateSize)) {
      return std::nullopt;
    }
    // An offset of zero means no table; otherwise it is a file offset and must lie wholly inside
    // the file.
    if (image.certificateOffset != 0 &&
        (image.certificateOffset > fileSize || image.certificateSize > fileSize - image.certificateOffset)) {
      return std::nullopt;
    }
  }

  // imageEnd grows from the header size to the furthest raw section end; a section with no raw
  // data neither extends it nor has its offset checked.
  image.imageEnd = sizeOfHeaders;
  const uint64_t table = optional + optionalSize;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    // Section headers follow the optional header, 40 bytes each, holding virtual size, virtual
    // address, raw size and raw offset at 8, 12, 16 and 20.
    const uint64_t at = table + 40ull * i;
    PeSection s;
    if (!ReadWord(source, fileSize, at + 8, &s.virtualSize) || !ReadWord(source, fileSize, at + 12, &s.virtualAddress) ||
        !ReadWord(source, fileSize, at + 16, &s.rawSize) || !ReadWord(source, fileSize, at + 20, &s.rawOffset)) {
      return std::nullopt;
    }
    if (s.rawSize > 0) {
      if (s.rawOffset > fileSize || s.rawSize > fileSize - s.rawOffset) return std::nullopt;
      const uint64_t end = static_cast<uint64_t>(s.rawOffset) + s.rawSize;
      if (end > image.imageEnd) image.imageEnd = end;
    }
    image.sections.push_back(s);
  }
  if (image.imageEnd > fileSize) return std::nullopt;
  return image;
}

namespace {

// A NUL-terminated name at a file offset, at most 512 bytes; nullopt when it runs out.
std::optional<std::string> ReadName(ByteSource& source, uint64_t fileSize, uint64_t at) {
  std::string name;
  char c = 0;
  // Stops after 512 bytes without a NUL, so a name of 512 or more bytes gives nullopt.
  for (uint64_t p = at; name.size() < 512; ++p) {
    if (p >= fileSize || !source.ReadAt(p, &c, 1)) return std::nullopt;
    if (c == '\0') return name;
    name += c;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ReadPeImportNames(ByteSource& source, uint64_t fileSize, const PeImage& image) {
  std::vector<std::string> names;
  if (image.importRva == 0) return names;
  const std::optional<uint64_t> table = RvaToOffset(image, image.importRva);
  if (!table) return names;
  // 20-byte descriptors up to an all-zero one; the name's RVA is the fourth word.
  for (uint64_t at = *table; names.size() < 1024; at += 20) {
    uint32_t lookup = 0, nameRva = 0, thunks = 0;
    if (!ReadWord(source, fileSize, at, &lookup) || !ReadWord(source, fileSize, at + 12, &nameRva) ||
        !ReadWord(source, fileSize, at + 16, &thunks)) {
      return {};
    }
    if (lookup == 0 && nameRva == 0 && thunks == 0) return names;
    const std::optional<uint64_t> nameAt = RvaToOffset(image, nameRva);
    const std::optional<std::string> name = nameAt ? ReadName(source, fileSize, *nameAt) : std::nullopt;
    if (!name) return {};
    names.push_back(*name);
  }
  // Reaching 1024 descriptors without a terminator counts as damage.
  return {};
}

std::vector<std::string> ReadPeExportNames(ByteSource& source, uint64_t fileSize, const PeImage& image) {
  std::vector<std::string> names;
  if (image.exportRva == 0) return names;
  const std::optional<uint64_t> dir = RvaToOffset(image, image.exportRva);
  uint32_t count = 0, namesRva = 0;
  if (!dir || !ReadWord(source, fileSize, *dir + 24, &count) || !ReadWord(source, fileSize, *dir + 32, &namesRva)) {
    return names;
  }
  const std::optional<uint64_t> table = RvaToOffset(image, namesRva);
  // For an image from ReadPeImage, *table lies inside checked raw data, so the subtraction cannot
  // go below zero; a count needing more 4-byte entries than remain is refused.
  if (!table || count > (fileSize - *table) / 4) return names;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t nameRva = 0;
    if (!ReadWord(source, fileSize, *table + 4ull * i, &nameRva)) return {};
    const std::optional<uint64_t> at = RvaToOffset(image, nameRva);
    if (!at) return {};
    std::string name;
    char c = 0;
    // Unlike ReadName, a name still unterminated after 512 bytes is kept as those 512 bytes.
    for (uint64_t p = *at; name.size() < 512; ++p) {
      if (p >= fileSize || !source.ReadAt(p, &c, 1)) return {};
      if (c == '\0') break;
      name += c;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace ixo
