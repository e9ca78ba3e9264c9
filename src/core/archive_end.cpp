#include "archive_end.h"

#include <cstring>

#include "pe_image.h"

namespace ixo {

uint64_t FindArchiveEnd(ByteSource& source, uint64_t fileSize) {
  const std::optional<PeImage> pe = ReadPeImage(source, fileSize);
  if (!pe || pe->certificateOffset == 0 ||
      static_cast<uint64_t>(pe->certificateOffset) + pe->certificateSize != fileSize) {
    return fileSize;
  }
  const uint64_t table = pe->certificateOffset;
  // The trailer and the alignment fill a signing tool may have put behind it.
  constexpr uint64_t kMaxFill = kCertificateTableAlignment - 1;
  unsigned char tail[kArchiveTrailerSize + kMaxFill];
  const uint64_t span = table < sizeof tail ? table : sizeof tail;
  if (span < kArchiveTrailerSize || !source.ReadAt(table - span, tail, static_cast<size_t>(span))) return table;
  for (uint64_t fill = 0; fill <= kMaxFill && kArchiveTrailerSize + fill <= span; ++fill) {
    const unsigned char* magic = tail + span - fill - sizeof kArchiveMagic;
    if (std::memcmp(magic, kArchiveMagic, sizeof kArchiveMagic) == 0) return table - fill;
    // Only zero bytes fill the gap; a non-zero byte ends the search.
    if (tail[span - 1 - fill] != 0) break;
  }
  return table;
}

uint64_t SignableDirectoryOffset(uint64_t imageSize, uint64_t archiveSize, uint32_t alignment) {
  const uint64_t directory = ArchiveDirectoryOffset(imageSize, alignment);
  const uint64_t over = (directory + archiveSize) % kCertificateTableAlignment;
  return over == 0 ? directory : directory + kCertificateTableAlignment - over;
}

}  // namespace ixo
