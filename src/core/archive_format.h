// The archive a patcher carries behind its program image.
//
//   file:      program image, zero fill, directory, entry data, trailer
//   trailer:   u32 directoryOffset, then "ZevazUz 1.0" and one NUL (16 bytes, the file's last)
//   directory: u32 entryCount, then entryCount records { u32 size, u32 nameLength, name, NUL }
//   data:      entries back to back in directory order from dataStart (right after the directory)
//
// All integers are unsigned 32-bit little-endian. Names carry no folder part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ixo {

inline constexpr char kArchiveMagic[12] = "ZevazUz 1.0";  // 11 characters and the NUL
inline constexpr uint32_t kArchiveTrailerSize = 16;
inline constexpr uint32_t kDefaultDirectoryAlignment = 0x10000;

// Random access to the bytes of a file. ReadAt fills all n bytes or returns false.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool ReadAt(uint64_t offset, void* dst, size_t n) = 0;
};

struct ArchiveEntryInfo {
  uint32_t size = 0;
  uint32_t nameLength = 0;
  std::string name;     // the stored bytes up to their first NUL
  uint64_t offset = 0;  // file offset of the first data byte
  bool dataInFile = false;  // the data lies wholly between dataStart and the trailer
};

struct ArchiveDirectory {
  uint32_t directoryOffset = 0;
  uint64_t dataStart = 0;
  uint64_t trailerOffset = 0;
  std::vector<ArchiveEntryInfo> entries;
};

// Reads the trailer and the directory of an archive that ends at `archiveEnd` (normally
// the file size). Returns nullopt when there is no well-formed archive: a file shorter
// than the trailer, a wrong magic, a directory that does not fit between its offset and
// the trailer, an entryCount or nameLength larger than the bytes that could hold it, or
// a name whose stored last byte is not NUL. Nothing is allocated beyond what the file
// can back, and no read leaves [0, archiveEnd).
std::optional<ArchiveDirectory> ReadArchiveDirectory(ByteSource& source, uint64_t archiveEnd);

// The first entry, in directory order, whose name equals `name` with only A-Z/a-z folded.
// Returns -1 when none matches.
int FindArchiveEntry(const ArchiveDirectory& dir, const char* name);

// Where the view of an entry lies: views must begin at a multiple of the system's
// allocation granularity, so the view starts at or below the entry and the entry's
// first byte lies `delta` bytes into it.
struct EntryView {
  uint64_t viewOffset = 0;
  uint64_t viewSize = 0;
  uint64_t delta = 0;
};
EntryView PlaceEntryView(uint64_t entryOffset, uint32_t entrySize, uint32_t granularity);

// true for a name an archive may carry, one file name on Windows: 1 to 200 bytes; no
// '\', '/', ':', '<', '>', '"', '|', '?', '*' or control characters; no trailing dot or
// blank (so neither "." nor ".."); no reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9), with or without an extension.
bool IsValidEntryName(const std::string& name);

struct ArchiveWriterEntry {
  std::string name;
  uint64_t size = 0;
};

// Where the directory goes behind an image of `imageSize` bytes: the first multiple of
// `alignment` at or after the image end (65536 as delivered; alignment 1 packs it tight).
uint64_t ArchiveDirectoryOffset(uint64_t imageSize, uint32_t alignment = kDefaultDirectoryAlignment);

// The directory bytes for these entries (sizes must fit 32 bits; names are not checked here).
std::vector<unsigned char> BuildArchiveDirectory(const std::vector<ArchiveWriterEntry>& entries);

// The 16 trailer bytes for a directory at `directoryOffset`.
std::vector<unsigned char> BuildArchiveTrailer(uint32_t directoryOffset);

struct ArchiveBlob {
  std::string name;
  std::vector<unsigned char> data;
};

// A whole patcher in memory: image, zero fill up to the directory, directory, data, trailer.
// For tests and small tools; the pack command streams instead.
std::vector<unsigned char> AssembleArchive(const std::vector<unsigned char>& image, const std::vector<ArchiveBlob>& blobs,
                                           uint32_t alignment = kDefaultDirectoryAlignment);

// A ByteSource over a buffer held elsewhere.
class MemorySource : public ByteSource {
 public:
  MemorySource(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  bool ReadAt(uint64_t offset, void* dst, size_t n) override;

 private:
  const unsigned char* data_;
  size_t size_;
};

}  // namespace ixo
