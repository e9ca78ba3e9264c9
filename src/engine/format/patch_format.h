// The patch file: one file that turns a client folder of build N into build N+1.
// Layout and field tables: docs/patch_format.md. In short:
//
//   header (80 bytes) | directory (records, one coded stream) | payload area (blocks) |
//   SHA-256 of everything before it (32 bytes)
//
// All integers little-endian. Paths are client-relative with '\' separators (client_path.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/sha256.h"

namespace ixo::engine {

inline constexpr char kPatchMagic[8] = {'I', 'X', 'O', 'P', 'A', 'T', 'C', 'H'};
inline constexpr uint32_t kFormatVersion = 7;
// The oldest version this engine still reads: format 4 is format 5 without the list of
// other old builds and without alternative groups.
inline constexpr uint32_t kOldestReadableVersion = 4;
inline constexpr size_t kHeaderSize = 80;
inline constexpr size_t kDigestSize = 32;
// A directory larger than this (stored or decoded) is refused before it is read into memory.
inline constexpr uint32_t kMaxDirectorySize = 32u << 20;
// More records than this are refused: apply keeps every record (about 150 bytes with its
// path) in memory.
inline constexpr uint32_t kMaxRecords = 1u << 18;

enum class RecordKind : uint8_t {
  kMakeFolder = 1,    // path: a folder of build N+1 missing from build N
  kAddFile = 2,       // path: new file; data: pieces with no old bytes
  kDeltaFile = 3,     // path from source: data is a delta against the source
  kCopyFile = 4,      // path from source: same content (a rename or a duplicate); no data
  kSetAttributes = 5, // path: same content, only the read-only attribute changes
  kRemoveFile = 6,    // path: a file of build N absent from build N+1
  kRemoveFolder = 7,  // path: a folder of build N absent from build N+1 (removed when empty)
};

inline constexpr uint8_t kFlagNewReadOnly = 1;  // the file of build N+1 is read-only
inline constexpr uint8_t kFlagSource = 2;       // a source path follows (a delta's source is otherwise the path)
// The new file was diffed in a transformed form: a transform kind and its side data follow
// the sizes, and apply turns the decoded bytes back before they are written. Only a
// DeltaFile with data may carry it.
inline constexpr uint8_t kFlagTransform = 4;
inline constexpr uint8_t kKnownFlags = kFlagNewReadOnly | kFlagSource | kFlagTransform;

enum class TransformKind : uint8_t {
  kNone = 0,
  // The executable stage (exe/projection.h): the reference operands of the new file are
  // projected onto the old file's; the side data is the alignment (EncodeAlignment).
  kExeProjection = 1,
};
// Side data larger than this is refused: the largest alignment (kMaxAlignedRanges ranges of
// three varints, at most 15 bytes each, and its two leading varints) is smaller.
inline constexpr uint32_t kMaxTransformData = 4u << 20;
// Format 5: the record is one way of making its target, a member of an alternative group
// (alternatives.h): consecutive records that name the same target.
inline constexpr uint8_t kFlagAlternative = 8;
// Format 5, on an AddFile member only (the last of its group): every old build has the
// target, so choosing it means the client's file matched none of them and is restored.
inline constexpr uint8_t kFlagRepair = 16;
inline constexpr uint8_t kGroupFlags = kFlagAlternative | kFlagRepair;
// Other old builds a patch lists besides the header's oldBuild (format 5).
inline constexpr size_t kMaxOtherOldBuilds = 255;

// The first bytes of a file's SHA-256: picks the file and names it when it is wrong; the
// header's content digest confirms the full digests. Format 6 stores 4 of them, formats 4
// and 5 stored 8; a fingerprint of fewer bytes holds zeros behind them.
inline constexpr size_t kFingerprintSize = 8;
using Fingerprint = std::array<unsigned char, kFingerprintSize>;
inline constexpr size_t FingerprintWidth(uint32_t version) { return version >= 6 ? 4 : kFingerprintSize; }
Fingerprint FingerprintOf(const Digest& d, size_t width = FingerprintWidth(kFormatVersion));

struct PatchRecord {
  RecordKind kind = RecordKind::kAddFile;
  uint8_t flags = 0;
  std::string path;
  std::string source;  // kDeltaFile, kCopyFile: the build-N file the content comes from
  // kDeltaFile: the source's content; kCopyFile, kSetAttributes: equal to the new content.
  uint64_t oldSize = 0;
  Fingerprint oldPrint{};
  // False for a DeltaFile whose directory entry carries no old fingerprint (format 7, one
  // outside an alternative group): its source is confirmed through the file it makes.
  bool oldPrinted = true;
  uint64_t newSize = 0;
  Fingerprint newPrint{};
  // kFlagTransform: what turns the decoded bytes into the new file, and its side data.
  TransformKind transform = TransformKind::kNone;
  std::string transformData;

  bool IsFolder() const { return kind == RecordKind::kMakeFolder || kind == RecordKind::kRemoveFolder; }
  bool WritesFile() const {
    return kind == RecordKind::kAddFile || kind == RecordKind::kDeltaFile || kind == RecordKind::kCopyFile;
  }
  // The old content is checked before the record applies (removals remove whatever is there).
  bool HasOld() const {
    return kind == RecordKind::kDeltaFile || kind == RecordKind::kCopyFile || kind == RecordKind::kSetAttributes;
  }
  bool HasNew() const { return WritesFile() || kind == RecordKind::kSetAttributes; }
  // The record's new bytes come from pieces in the payload blocks.
  bool HasData() const { return (kind == RecordKind::kAddFile || kind == RecordKind::kDeltaFile) && newSize > 0; }
  bool NewReadOnly() const { return (flags & kFlagNewReadOnly) != 0; }
  bool Alternative() const { return (flags & kFlagAlternative) != 0; }
  bool Repair() const { return (flags & kFlagRepair) != 0; }
};

// Format 7 confirms the source of a DeltaFile through the new file it makes (its size is
// still checked up front); only the members of an alternative group, which the client's old
// content chooses among, carry the old fingerprint.
inline bool CarriesOldPrint(const PatchRecord& r, uint32_t version) {
  return r.kind == RecordKind::kDeltaFile && (version < 7 || r.Alternative());
}

struct PatchHeader {
  uint32_t version = kFormatVersion;
  uint32_t recordCount = 0;
  uint32_t directorySize = 0;     // as stored: one coded stream
  uint32_t directoryRawSize = 0;  // the records once decoded
  uint32_t blockCount = 0;
  uint64_t payloadSize = 0;
  uint32_t oldBuild = 0;  // the client builds the patch connects; 0 when unknown
  uint32_t newBuild = 0;
  // Format 5: the other old builds the patch applies to, from the front of the directory
  // (not part of the 80 header bytes).
  std::vector<uint32_t> otherOldBuilds;
  // SHA-256 over the full SHA-256 of every new file (records with HasNew(), in order).
  Digest contentDigest{};

  uint64_t FileSize() const { return kHeaderSize + directorySize + payloadSize + kDigestSize; }
};

std::string EncodeHeader(const PatchHeader& header);
// nullopt for a wrong magic or version, unknown flags, or sizes over their limits (the
// limits apply to both the stored and the decoded directory).
std::optional<PatchHeader> DecodeHeader(const unsigned char* bytes, size_t n);
// Whether the bytes start like a patch of another format version (for a clear message).
bool IsOtherVersion(const unsigned char* bytes, size_t n);

// The records in the layout of `version` (4 to kFormatVersion): a fingerprint of that
// version's width, and from format 6 a delta's new size as its difference from the old.
std::string EncodeDirectory(const std::vector<PatchRecord>& records, uint32_t version = kFormatVersion);

// Format 5's directory starts with the other old builds: a varint count, then each build
// as a varint. EncodeDirectoryPrelude writes them; DecodeDirectoryPrelude reads them into
// `header` and returns how many bytes they took (nullopt when malformed: more than
// kMaxOtherOldBuilds, a build above 2^31 - 1, the oldBuild or one known build twice; 0 is
// an unknown build).
// Format 4 has no prelude (0 bytes).
std::string EncodeDirectoryPrelude(const std::vector<uint32_t>& otherOldBuilds);
std::optional<size_t> DecodeDirectoryPrelude(const unsigned char* bytes, size_t n, PatchHeader* header);

// Parses and checks the decoded directory: known kinds, flags and transforms (the side
// data's size only: exe/projection.h checks its content against the sizes), valid client paths, no
// path named twice (case-insensitively) as a target, no target inside a path that becomes
// a file, consistent sizes, no more data records than the payload can hold. Returns
// nullopt, with `why` set, on any violation.
std::optional<std::vector<PatchRecord>> DecodeDirectory(const unsigned char* bytes, size_t n, const PatchHeader& header,
                                                        std::string* why);

// The header's content digest from the full digests of the new files, in record order.
Digest ContentDigest(const std::vector<Digest>& newDigests);

}  // namespace ixo::engine
