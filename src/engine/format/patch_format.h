// The patch file: one file that turns a client folder of build N into build N+1.
// Layout and field tables: docs/patch_format.md. In short:
//
//   header (40 bytes) | directory (records, deflated) | payload area | SHA-256 of everything before it (32 bytes)
//
// All integers little-endian. Paths are client-relative with '\' separators (client_path.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/sha256.h"

namespace ixo::engine {

inline constexpr char kPatchMagic[8] = {'I', 'X', 'O', 'P', 'A', 'T', 'C', 'H'};
inline constexpr uint32_t kFormatVersion = 3;
inline constexpr size_t kHeaderSize = 40;
inline constexpr size_t kDigestSize = 32;
// A directory larger than this is refused before it is read into memory.
inline constexpr uint32_t kMaxDirectorySize = 32u << 20;

enum class RecordKind : uint8_t {
  kMakeFolder = 1,    // path: a folder of build N+1 missing from build N
  kAddFile = 2,       // path: new file; payload: delta segments against an empty old file
  kDeltaFile = 3,     // path from source: payload is a delta against the source (delta_format.h)
  kCopyFile = 4,      // path from source: same content (a rename or a duplicate); no payload
  kSetAttributes = 5, // path: same content, only the read-only attribute changes
  kRemoveFile = 6,    // path: a file of build N absent from build N+1
  kRemoveFolder = 7,  // path: a folder of build N absent from build N+1 (removed when empty)
};

inline constexpr uint8_t kFlagNewReadOnly = 1;  // the file of build N+1 is read-only
inline constexpr uint8_t kKnownFlags = kFlagNewReadOnly;

struct PatchRecord {
  RecordKind kind = RecordKind::kAddFile;
  uint8_t flags = 0;
  std::string path;
  std::string source;  // kDeltaFile, kCopyFile: the build-N file the content comes from
  uint64_t oldSize = 0;  // the source's (or, for kSetAttributes and kRemoveFile, the path's) old content
  Digest oldSha{};
  uint64_t newSize = 0;
  Digest newSha{};
  uint64_t payloadOffset = 0;  // from the start of the payload area
  uint64_t payloadSize = 0;

  bool IsFolder() const { return kind == RecordKind::kMakeFolder || kind == RecordKind::kRemoveFolder; }
  bool WritesFile() const {
    return kind == RecordKind::kAddFile || kind == RecordKind::kDeltaFile || kind == RecordKind::kCopyFile;
  }
  bool HasOld() const { return kind != RecordKind::kAddFile && !IsFolder(); }
  bool HasNew() const { return WritesFile() || kind == RecordKind::kSetAttributes; }
  bool NewReadOnly() const { return (flags & kFlagNewReadOnly) != 0; }
};

struct PatchHeader {
  uint32_t version = kFormatVersion;
  uint32_t recordCount = 0;
  uint32_t directorySize = 0;     // as stored: one raw deflate stream
  uint32_t directoryRawSize = 0;  // the records once inflated
  uint64_t payloadSize = 0;

  uint64_t FileSize() const { return kHeaderSize + directorySize + payloadSize + kDigestSize; }
};

std::string EncodeHeader(const PatchHeader& header);
// nullopt for a wrong magic or version, unknown flags, or a directory over the limit.
// The limit applies to both the stored and the inflated size.
std::optional<PatchHeader> DecodeHeader(const unsigned char* bytes, size_t n);

std::string EncodeDirectory(const std::vector<PatchRecord>& records);

// Parses and checks the directory: known kinds and flags, valid client paths, no path
// named twice (case-insensitively) as a target, no target inside a path that becomes a
// file, payload ranges inside the payload area, consistent sizes. Returns nullopt, with `why` set, on any violation.
std::optional<std::vector<PatchRecord>> DecodeDirectory(const unsigned char* bytes, size_t n, const PatchHeader& header,
                                                        std::string* why);

}  // namespace ixo::engine
