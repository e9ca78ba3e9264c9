/*
 * Reads and writes the archive that sits behind a patcher image. Reading starts from the trailer
 * at the archive end and follows its directory offset. Each count and name length is checked
 * against the bytes left before the trailer before anything is read or allocated. Entry offsets
 * are then derived by summing the sizes from the end of the directory. Writing runs the other way:
 * AssembleArchive pads the image to the aligned directory offset, then appends the directory, the
 * entry data and a trailer pointing back at the directory, which is the layout
 * ReadArchiveDirectory walks.
 */
#include "archive_format.h"

#include <cstring>

#include "byte_order.h"

namespace ixo {

bool MemorySource::ReadAt(uint64_t offset, void* dst, size_t n) {
  // The offset is checked first so that size_ - offset cannot wrap. A read of 0 bytes at offset ==
  // size_ succeeds.
  if (offset > size_ || n > size_ - offset) return false;
  std::memcpy(dst, data_ + offset, n);
  return true;
}

std::optional<ArchiveDirectory> ReadArchiveDirectory(ByteSource& source, uint64_t archiveEnd) {
  if (archiveEnd < kArchiveTrailerSize) return std::nullopt;
  unsigned char trailer[kArchiveTrailerSize];
  const uint64_t trailerOffset = archiveEnd - kArchiveTrailerSize;
  if (!source.ReadAt(trailerOffset, trailer, sizeof trailer)) return std::nullopt;
  // The magic follows the 4-byte directory offset: 4 + 12 bytes make up the 16-byte trailer.
  if (std::memcmp(trailer + 4, kArchiveMagic, sizeof kArchiveMagic) != 0) return std::nullopt;

  ArchiveDirectory dir;
  dir.directoryOffset = LoadLE32(trailer);
  dir.trailerOffset = trailerOffset;
  uint64_t pos = dir.directoryOffset;
  // The directory must start at or before the trailer and leave room for its 4-byte count. This is
  // written as a subtraction so that no sum can overflow.
  if (pos > trailerOffset || trailerOffset - pos < 4) return std::nullopt;

  unsigned char word[4];
  if (!source.ReadAt(pos, word, 4)) return std::nullopt;
  pos += 4;
  const uint32_t entryCount = LoadLE32(word);
  // Every record takes at least 9 bytes: a count the space cannot hold is no directory.
  if (entryCount > (trailerOffset - pos) / 9) return std::nullopt;
  dir.entries.reserve(entryCount);

  for (uint32_t i = 0; i < entryCount; ++i) {
    unsigned char record[8];
    // The remaining space is checked again for each record because names vary in length; the
    // 9-byte bound above only caps the count.
    if (trailerOffset - pos < 8 || !source.ReadAt(pos, record, 8)) return std::nullopt;
    pos += 8;
    ArchiveEntryInfo entry;
    entry.size = LoadLE32(record);
    entry.nameLength = LoadLE32(record + 4);
    // The name is stored with its NUL, so a nameLength of 0 still takes one byte. The sum is done
    // in 64 bits so that 0xFFFFFFFF + 1 does not wrap to 0.
    const uint64_t stored = static_cast<uint64_t>(entry.nameLength) + 1;
    if (stored > trailerOffset - pos) return std::nullopt;
    std::string bytes(static_cast<size_t>(stored), '\0');
    if (!source.ReadAt(pos, bytes.data(), bytes.size())) return std::nullopt;
    pos += stored;
    if (bytes.back() != '\0') return std::nullopt;
    // c_str stops at the first NUL, so a name with an embedded NUL keeps only its leading bytes,
    // while pos has already skipped the full stored length.
    entry.name.assign(bytes.c_str());
    dir.entries.push_back(std::move(entry));
  }

  // Data starts right after the last record, and each offset is a running sum of the sizes before
  // it: dataStart 100 with sizes 10 and 20 gives offsets 100 and 110.
  dir.dataStart = pos;
  uint64_t offset = pos;
  for (ArchiveEntryInfo& entry : dir.entries) {
    entry.offset = offset;
    // An entry that reaches past the trailer stays in the list with dataInFile false. The running
    // offset is 64-bit, so adding up to 2^32 sizes of 32 bits cannot wrap.
    entry.dataInFile = offset <= trailerOffset && entry.size <= trailerOffset - offset;
    offset += entry.size;
  }
  return dir;
}

int FindArchiveEntry(const ArchiveDirectory& dir, const char* name) {
  // Only ASCII letters fold; bytes at 0x80 and above must match exactly.
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    const std::string& candidate = dir.entries[i].name;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(candidate.c_str());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(name);
    while (*a && fold(*a) == fold(*b)) ++a, ++b;
    // A match needs both texts to end together. A shorter name ends on a NUL that differs from the
    // candidate's byte, which stops the loop with *a non-zero.
    if (*a == '\0' && *b == '\0') return static_cast<int>(i);
  }
  return -1;
}

EntryView PlaceEntryView(uint64_t entryOffset, uint32_t entrySize, uint32_t granularity) {
  EntryView view;
  // Example: offset 0x12345 with granularity 0x10000 gives delta 0x2345, viewOffset 0x10000 and
  // viewSize entrySize + 0x2345. A granularity of 0 means no rounding.
  view.delta = granularity ? entryOffset % granularity : 0;
  view.viewOffset = entryOffset - view.delta;
  view.viewSize = entrySize + view.delta;
  return view;
}

bool IsValidEntryName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (unsigned char c : name) {
    // strchr also matches the terminating NUL, but c is at least 0x20 here, so only the listed
    // characters can match.
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:<>\"|?*", c) != nullptr) return false;
  }
  // Windows drops a trailing dot or blank (".." included), so the file would get another name.
  if (name.back() == '.' || name.back() == ' ') return false;
  // Device names are reserved whatever follows the first dot, and blanks before that dot.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // Only the part before the first dot, with trailing blanks dropped, is compared, so "CON .txt"
  // is refused.
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  // COM and LPT are reserved only with one digit from 1 to 9, so "com0" and "com10" pass.
  const bool numbered = stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0);
  return !(numbered && stem[3] >= '1' && stem[3] <= '9');
}

uint64_t ArchiveDirectoryOffset(uint64_t imageSize, uint32_t alignment) {
  // An alignment of 0 or 1 puts the directory right at the image end. Example: imageSize 70000
  // with alignment 0x10000 gives 131072.
  if (alignment <= 1) return imageSize;
  return (imageSize + alignment - 1) / alignment * alignment;
}

std::vector<unsigned char> BuildArchiveDirectory(const std::vector<ArchiveWriterEntry>& entries) {
  std::vector<unsigned char> out(4);
  StoreLE32(out.data(), static_cast<uint32_t>(entries.size()));
  for (const ArchiveWriterEntry& e : entries) {
    const size_t at = out.size();
    // Each record is 8 bytes of size and name length, then the name and its NUL, matching what
    // ReadArchiveDirectory walks.
    out.resize(at + 8 + e.name.size() + 1);
    StoreLE32(&out[at], static_cast<uint32_t>(e.size));
    StoreLE32(&out[at + 4], static_cast<uint32_t>(e.name.size()));
    std::memcpy(&out[at + 8], e.name.data(), e.name.size());
    out[at + 8 + e.name.size()] = '\0';
  }
  return out;
}

std::vector<unsigned char> BuildArchiveTrailer(uint32_t directoryOffset) {
  std::vector<unsigned char> out(kArchiveTrailerSize);
  StoreLE32(out.data(), directoryOffset);
  std::memcpy(out.data() + 4, kArchiveMagic, sizeof kArchiveMagic);
  return out;
}

std::vector<unsigned char> AssembleArchive(const std::vector<unsigned char>& image, const std::vector<ArchiveBlob>& blobs,
                                           uint32_t alignment) {
  std::vector<ArchiveWriterEntry> entries;
  for (const ArchiveBlob& b : blobs) entries.push_back({b.name, b.data.size()});
  std::vector<unsigned char> out(image);
  const uint64_t dirOffset = ArchiveDirectoryOffset(image.size(), alignment);
  // resize fills with zeros from the image end up to the directory offset.
  out.resize(static_cast<size_t>(dirOffset), 0);
  const std::vector<unsigned char> dir = BuildArchiveDirectory(entries);
  out.insert(out.end(), dir.begin(), dir.end());
  for (const ArchiveBlob& b : blobs) out.insert(out.end(), b.data.begin(), b.data.end());
  // The offset is cast to the trailer's 32-bit field.
  const std::vector<unsigned char> trailer = BuildArchiveTrailer(static_cast<uint32_t>(dirOffset));
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace ixo
