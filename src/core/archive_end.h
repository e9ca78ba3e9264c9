// Where a patcher's archive ends, and where assembly puts the directory so that the
// patcher can still be signed afterwards.
//
// Authenticode signing appends a certificate table to the finished program and records
// its file offset and size in the PE header's security data directory. Signing tools
// start the table at a multiple of 8 bytes and fill the gap in front of it with zero
// bytes. A signed patcher therefore reads: image, fill, directory, data, trailer, up to 7
// zero bytes, certificate table. Assembly makes the whole file a multiple of 8 bytes, so
// that no fill is needed and the trailer stays right in front of the table.
#pragma once

#include <cstdint>

#include "archive_format.h"

namespace ixo {

inline constexpr uint32_t kCertificateTableAlignment = 8;

// The offset at which the archive (its trailer last) ends in a file of `fileSize` bytes.
// When the file is a PE image whose security directory points to a certificate table that
// ends the file, the archive ends right before that table, or before up to 7 zero bytes
// in front of it when the trailer's magic is found only there; when no trailer is found
// there, the table's offset (which then holds no archive). Otherwise, the file size.
// Reads only inside [0, fileSize).
uint64_t FindArchiveEnd(ByteSource& source, uint64_t fileSize);

// Where assembly puts the directory behind a program image of `imageSize` bytes, for an
// archive (directory, data and trailer) of `archiveSize` bytes: the first multiple of
// `alignment` at or after the image end, moved on by 0 to 7 zero bytes so that the whole
// file is a multiple of 8 bytes long and signing appends nothing in front of its table.
uint64_t SignableDirectoryOffset(uint64_t imageSize, uint64_t archiveSize, uint32_t alignment);

}  // namespace ixo
