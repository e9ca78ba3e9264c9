#include "format/patch_format.h"

#include <cstring>
#include <set>

#include "format/byte_reader.h"
#include "format/client_path.h"

namespace ixo::engine {

namespace {

constexpr size_t kMinRecordSize = 1 + 1 + 2 + 2 + 8 + 32 + 8 + 32 + 8 + 8;

bool KnownKind(uint8_t k) { return k >= 1 && k <= 7; }

}  // namespace

std::string EncodeHeader(const PatchHeader& header) {
  std::string out;
  ByteWriter w(&out);
  w.Bytes(kPatchMagic, sizeof kPatchMagic);
  w.U32(header.version);
  w.U32(0);  // flags
  w.U32(header.recordCount);
  w.U32(header.directorySize);
  w.U64(header.payloadSize);
  w.U32(header.directoryRawSize);
  w.U32(0);  // reserved
  return out;
}

std::optional<PatchHeader> DecodeHeader(const unsigned char* bytes, size_t n) {
  ByteReader r(bytes, n);
  char magic[8];
  PatchHeader h;
  uint32_t flags = 0;
  uint32_t reserved = 0;
  if (!r.ReadBytes(magic, 8) || !r.ReadU32(&h.version) || !r.ReadU32(&flags) || !r.ReadU32(&h.recordCount) ||
      !r.ReadU32(&h.directorySize) || !r.ReadU64(&h.payloadSize) || !r.ReadU32(&h.directoryRawSize) ||
      !r.ReadU32(&reserved)) {
    return std::nullopt;
  }
  if (std::memcmp(magic, kPatchMagic, 8) != 0 || h.version != kFormatVersion || flags != 0 || reserved != 0) {
    return std::nullopt;
  }
  if (h.directorySize > kMaxDirectorySize || h.directoryRawSize > kMaxDirectorySize ||
      h.recordCount > h.directoryRawSize / kMinRecordSize) {
    return std::nullopt;
  }
  // Keeps FileSize() from overflowing.
  if (h.payloadSize > (uint64_t{1} << 62)) return std::nullopt;
  return h;
}

std::string EncodeDirectory(const std::vector<PatchRecord>& records) {
  std::string out;
  ByteWriter w(&out);
  for (const PatchRecord& r : records) {
    w.U8(static_cast<uint8_t>(r.kind));
    w.U8(r.flags);
    w.U16(static_cast<uint16_t>(r.path.size()));
    w.Bytes(r.path.data(), r.path.size());
    w.U16(static_cast<uint16_t>(r.source.size()));
    w.Bytes(r.source.data(), r.source.size());
    w.U64(r.oldSize);
    w.Bytes(r.oldSha.data(), r.oldSha.size());
    w.U64(r.newSize);
    w.Bytes(r.newSha.data(), r.newSha.size());
    w.U64(r.payloadOffset);
    w.U64(r.payloadSize);
  }
  return out;
}

std::optional<std::vector<PatchRecord>> DecodeDirectory(const unsigned char* bytes, size_t n, const PatchHeader& header,
                                                        std::string* why) {
  auto fail = [why](const std::string& text) {
    *why = text;
    return std::nullopt;
  };
  ByteReader r(bytes, n);
  std::vector<PatchRecord> records;
  records.reserve(header.recordCount);
  std::set<std::string> targets;
  for (uint32_t i = 0; i < header.recordCount; ++i) {
    PatchRecord rec;
    uint8_t kind = 0;
    uint16_t pathLen = 0, sourceLen = 0;
    if (!r.ReadU8(&kind) || !r.ReadU8(&rec.flags) || !r.ReadU16(&pathLen) || !r.ReadString(&rec.path, pathLen) ||
        !r.ReadU16(&sourceLen) || !r.ReadString(&rec.source, sourceLen) || !r.ReadU64(&rec.oldSize) ||
        !r.ReadBytes(rec.oldSha.data(), 32) || !r.ReadU64(&rec.newSize) || !r.ReadBytes(rec.newSha.data(), 32) ||
        !r.ReadU64(&rec.payloadOffset) || !r.ReadU64(&rec.payloadSize)) {
      return fail("record " + std::to_string(i) + " is truncated");
    }
    if (!KnownKind(kind)) return fail("record " + std::to_string(i) + " has unknown kind " + std::to_string(kind));
    rec.kind = static_cast<RecordKind>(kind);
    if ((rec.flags & ~kKnownFlags) != 0) return fail("record " + std::to_string(i) + " has unknown flags");
    const std::string problem = ClientPathProblem(rec.path);
    if (!problem.empty()) return fail("record " + std::to_string(i) + ": " + problem);
    const bool hasSource = rec.kind == RecordKind::kDeltaFile || rec.kind == RecordKind::kCopyFile;
    if (hasSource != !rec.source.empty() || (hasSource && !IsValidClientPath(rec.source))) {
      return fail("record " + std::to_string(i) + " has a bad source path");
    }
    const bool hasPayload = rec.kind == RecordKind::kAddFile || rec.kind == RecordKind::kDeltaFile;
    if (!hasPayload && (rec.payloadOffset != 0 || rec.payloadSize != 0)) {
      return fail("record " + std::to_string(i) + " carries a payload it cannot use");
    }
    if (rec.payloadOffset > header.payloadSize || rec.payloadSize > header.payloadSize - rec.payloadOffset) {
      return fail("record " + std::to_string(i) + " points outside the payload");
    }
    if ((rec.kind == RecordKind::kCopyFile || rec.kind == RecordKind::kSetAttributes) &&
        (rec.oldSize != rec.newSize || rec.oldSha != rec.newSha)) {
      return fail("record " + std::to_string(i) + " copies content that differs");
    }
    if (rec.kind != RecordKind::kRemoveFile && rec.kind != RecordKind::kRemoveFolder &&
        !targets.insert(FoldCase(rec.path)).second) {
      return fail("path '" + rec.path + "' is written twice");
    }
    records.push_back(std::move(rec));
  }
  if (r.remaining() != 0) return fail("directory has trailing bytes");
  // Nothing can be written inside a path that becomes a file.
  std::set<std::string> files;
  for (const PatchRecord& rec : records) {
    if (rec.HasNew()) files.insert(FoldCase(rec.path));
  }
  for (const PatchRecord& rec : records) {
    if (rec.kind == RecordKind::kRemoveFile || rec.kind == RecordKind::kRemoveFolder) continue;
    for (std::string p = ParentPath(rec.path); !p.empty(); p = ParentPath(p)) {
      if (files.count(FoldCase(p))) return fail("path '" + rec.path + "' lies inside '" + p + "', which becomes a file");
    }
  }
  return records;
}

}  // namespace ixo::engine
