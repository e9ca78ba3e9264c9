/*
 * Encodes and decodes a patch's fixed header, the prelude listing other old builds, and the
 * directory of records, and folds new-file digests into one content digest. DecodeHeader checks
 * the magic, version range, zero flags and the counts and sizes before anything else is read;
 * DecodeDirectoryPrelude then fills otherOldBuilds, whose count bounds each alternative group in
 * DecodeDirectory. Decoding accepts only the shortest varints and the longest possible shared path
 * prefixes. DecodeDirectory reads the records in order, each path built from part of the previous
 * one, then checks the list as a whole: trailing bytes, group shapes, payload blocks, and paths
 * lying under a new file.
 */
#include "format/patch_format.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "format/byte_reader.h"
#include "format/client_path.h"
#include "format/alternatives.h"
#include "format/delta_format.h"

namespace ixo::engine {

namespace {

// kind, flags, shared prefix and suffix length: a removal of the previous record's path.
constexpr size_t kMinRecordSize = 4;

bool KnownKind(uint8_t k) { return k >= 1 && k <= 7; }

bool CarriesSource(RecordKind k) { return k == RecordKind::kDeltaFile || k == RecordKind::kCopyFile; }

// A varint in its shortest form only: the directory must encode back into its bytes.
bool ReadCanonicalVarint(ByteReader& r, uint64_t* v) {
  // Re-encodes the value and compares lengths: the bytes 81 00 decode to 1, but PutVarint writes 1
  // as the single byte 01, so the two-byte form is refused.
  const size_t at = r.position();
  uint64_t x = 0;
  if (!r.ReadVarint(&x)) return false;
  std::string shortest;
  PutVarint(&shortest, x);
  if (r.position() - at != shortest.size()) return false;
  *v = x;
  return true;
}

// Zeroes the whole fingerprint first, so the bytes past `width` are zero and prints read at one
// width compare equal as arrays.
bool ReadPrint(ByteReader& r, Fingerprint* print, size_t width) {
  *print = Fingerprint{};
  return r.ReadBytes(print->data(), width);
}

bool ReadSize(ByteReader& r, uint64_t* size, Fingerprint* print, size_t width) {
  return ReadCanonicalVarint(r, size) && ReadPrint(r, print, width);
}

void PutPrint(std::string* out, const Fingerprint& print, size_t width) {
  out->append(reinterpret_cast<const char*>(print.data()), width);
}

void PutSize(std::string* out, uint64_t size, const Fingerprint& print, size_t width) {
  PutVarint(out, size);
  PutPrint(out, print, width);
}

// Format 6: a delta's new size as its difference from the old size (zigzag), small for
// the usual edit. Both sizes must stay within what a size may be.
constexpr uint64_t kMaxRecordSize = uint64_t{1} << 62;

// The zigzag value decodes to a signed difference: with oldSize 100, raw 7 gives -4 and newSize
// 96, while raw 6 gives +3 and 103. For a negative delta, -(delta + 1) + 1 is its magnitude,
// computed without overflowing at the most negative int64.
bool NewSizeFromOld(uint64_t oldSize, uint64_t raw, uint64_t* newSize) {
  if (oldSize > kMaxRecordSize) return false;
  const int64_t delta = UnZigZag(raw);
  if (delta < 0 ? static_cast<uint64_t>(-(delta + 1)) + 1 > oldSize
                : static_cast<uint64_t>(delta) > kMaxRecordSize - oldSize) {
    return false;
  }
  *newSize = oldSize + static_cast<uint64_t>(delta);
  return true;
}

}  // namespace

// Takes the first `width` bytes of the digest, capped at the fingerprint's size; the rest stays
// zero, matching what ReadPrint leaves.
Fingerprint FingerprintOf(const Digest& d, size_t width) {
  Fingerprint f{};
  std::memcpy(f.data(), d.data(), std::min(width, f.size()));
  return f;
}

// The field order is the one DecodeHeader reads, and flags are written as 0, the only value
// DecodeHeader accepts; otherOldBuilds is not part of the header but of the directory prelude.
std::string EncodeHeader(const PatchHeader& header) {
  std::string out;
  ByteWriter w(&out);
  w.Bytes(kPatchMagic, sizeof kPatchMagic);
  w.U32(header.version);
  w.U32(0);  // flags
  w.U32(header.recordCount);
  w.U32(header.directorySize);
  w.U32(header.directoryRawSize);
  w.U32(header.blockCount);
  w.U64(header.payloadSize);
  w.U32(header.oldBuild);
  w.U32(header.newBuild);
  w.Bytes(header.contentDigest.data(), header.contentDigest.size());
  return out;
}

std::optional<PatchHeader> DecodeHeader(const unsigned char* bytes, size_t n) {
  ByteReader r(bytes, n);
  char magic[8];
  PatchHeader h;
  uint32_t flags = 0;
  if (!r.ReadBytes(magic, 8) || !r.ReadU32(&h.version) || !r.ReadU32(&flags) || !r.ReadU32(&h.recordCount) ||
      !r.ReadU32(&h.directorySize) || !r.ReadU32(&h.directoryRawSize) || !r.ReadU32(&h.blockCount) ||
      !r.ReadU64(&h.payloadSize) || !r.ReadU32(&h.oldBuild) || !r.ReadU32(&h.newBuild) ||
      !r.ReadBytes(h.contentDigest.data(), h.contentDigest.size())) {
    return std::nullopt;
  }
  if (std::memcmp(magic, kPatchMagic, 8) != 0 || h.version < kOldestReadableVersion ||
      h.version > kFormatVersion || flags != 0) {
    return std::nullopt;
  }
  // Each record takes at least kMinRecordSize bytes of the raw directory, so a raw size of 40
  // allows at most 10 records; this also bounds the reserve in DecodeDirectory.
  if (h.directorySize > kMaxDirectorySize || h.directoryRawSize > kMaxDirectorySize ||
      h.recordCount > h.directoryRawSize / kMinRecordSize || h.recordCount > kMaxRecords) {
    return std::nullopt;
  }
  // Keeps FileSize() from overflowing.
  if (h.payloadSize > (uint64_t{1} << 62)) return std::nullopt;
  // Each block takes at least kMinBlockSize (9) bytes, so a payload of 90 bytes can hold at most
  // 10 blocks.
  if (h.blockCount > h.payloadSize / kMinBlockSize) return std::nullopt;
  return h;
}

// True only for bytes that carry the patch magic and a version outside what DecodeHeader reads;
// bytes that are no patch at all give false, so the two cases can be told apart.
bool IsOtherVersion(const unsigned char* bytes, size_t n) {
  ByteReader r(bytes, n);
  char magic[8];
  uint32_t version = 0;
  return r.ReadBytes(magic, 8) && std::memcmp(magic, kPatchMagic, 8) == 0 && r.ReadU32(&version) &&
         (version < kOldestReadableVersion || version > kFormatVersion);
}

std::string EncodeDirectoryPrelude(const std::vector<uint32_t>& otherOldBuilds) {
  std::string out;
  PutVarint(&out, otherOldBuilds.size());
  for (uint32_t b : otherOldBuilds) PutVarint(&out, b);
  return out;
}

// Returns how many bytes the prelude took; before version 5 there is none, so 0 bytes and an empty
// list. Build 0 may repeat, every other build (the header's oldBuild included) may appear once and
// must fit in 31 bits, and on failure otherOldBuilds stays empty.
std::optional<size_t> DecodeDirectoryPrelude(const unsigned char* bytes, size_t n, PatchHeader* header) {
  header->otherOldBuilds.clear();
  if (header->version < 5) return size_t{0};
  ByteReader r(bytes, n);
  uint64_t count = 0;
  if (!ReadCanonicalVarint(r, &count) || count > kMaxOtherOldBuilds) return std::nullopt;
  std::set<uint64_t> seen;
  if (header->oldBuild != 0) seen.insert(header->oldBuild);
  std::vector<uint32_t> builds;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t b = 0;
    if (!ReadCanonicalVarint(r, &b) || b > 0x7FFFFFFF || (b != 0 && !seen.insert(b).second)) return std::nullopt;
    builds.push_back(static_cast<uint32_t>(b));
  }
  header->otherOldBuilds = std::move(builds);
  return r.position();
}

// Each path is stored as the length it shares with the previous record's path plus the rest: after
// "data\a.pak", "data\b.pak" becomes shared 5 and suffix "b.pak", so DecodeDirectory must see the
// records in this same order.
std::string EncodeDirectory(const std::vector<PatchRecord>& records, uint32_t version) {
  const size_t width = FingerprintWidth(version);
  std::string out;
  const std::string* previous = nullptr;
  for (const PatchRecord& r : records) {
    size_t shared = 0;
    if (previous) {
      while (shared < previous->size() && shared < r.path.size() && (*previous)[shared] == r.path[shared]) ++shared;
    }
    // kFlagSource is recomputed rather than copied: it is set for every CopyFile and for a
    // DeltaFile whose source differs from its path, since the decoder gives a DeltaFile without a
    // source its own path.
    uint8_t flags = r.flags & ~kFlagSource;
    const bool explicitSource = CarriesSource(r.kind) && (r.kind == RecordKind::kCopyFile || r.source != r.path);
    if (explicitSource) flags |= kFlagSource;
    out.push_back(static_cast<char>(r.kind));
    out.push_back(static_cast<char>(flags));
    PutVarint(&out, shared);
    PutVarint(&out, r.path.size() - shared);
    out.append(r.path, shared, std::string::npos);
    if (explicitSource) {
      PutVarint(&out, r.source.size());
      out.append(r.source);
    }
    switch (r.kind) {
      case RecordKind::kDeltaFile:
        if (CarriesOldPrint(r, version)) PutSize(&out, r.oldSize, r.oldPrint, width);
        else PutVarint(&out, r.oldSize);
        if (version >= 6) {
          // The unsigned difference wraps and the cast recovers its sign: 96 - 100 becomes -4,
          // written as zigzag 7, which NewSizeFromOld turns back into 96.
          PutVarint(&out, ZigZag(static_cast<int64_t>(r.newSize - r.oldSize)));
          PutPrint(&out, r.newPrint, width);
        } else {
          PutSize(&out, r.newSize, r.newPrint, width);
        }
        if ((flags & kFlagTransform) != 0) {
          PutVarint(&out, static_cast<uint64_t>(r.transform));
          PutVarint(&out, r.transformData.size());
          out.append(r.transformData);
        }
        break;
      case RecordKind::kAddFile:
      case RecordKind::kCopyFile:
      case RecordKind::kSetAttributes:
        PutSize(&out, r.newSize, r.newPrint, width);
        break;
      // Records of the other kinds carry nothing after the path and source.
      default:
        break;
    }
    previous = &r.path;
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
  const size_t width = FingerprintWidth(header.version);
  std::vector<PatchRecord> records;
  records.reserve(header.recordCount);
  std::set<std::string> targets;
  // Whether any record needs payload data; checked against blockCount once all records are read.
  bool anyData = false;
  for (uint32_t i = 0; i < header.recordCount; ++i) {
    const std::string at = "record " + std::to_string(i);
    PatchRecord rec;
    uint8_t kind = 0;
    uint64_t shared = 0, suffix = 0;
    if (!r.ReadU8(&kind) || !r.ReadU8(&rec.flags) || !ReadCanonicalVarint(r, &shared) ||
        !ReadCanonicalVarint(r, &suffix)) {
      return fail(at + " is truncated");
    }
    if (!KnownKind(kind)) return fail(at + " has unknown kind " + std::to_string(kind));
    rec.kind = static_cast<RecordKind>(kind);
    // Before version 5 the group flags count as unknown flags.
    const uint8_t groupFlags = header.version >= 5 ? kGroupFlags : 0;
    if ((rec.flags & ~(kKnownFlags | groupFlags)) != 0) return fail(at + " has unknown flags");
    // The first record shares with an empty path, so its shared length must be 0.
    const std::string& previous = records.empty() ? std::string() : records.back().path;
    if (shared > previous.size() || suffix > kMaxClientPath || !r.ReadString(&rec.path, static_cast<size_t>(suffix))) {
      return fail(at + " is truncated or names a bad path");
    }
    rec.path.insert(0, previous, 0, static_cast<size_t>(shared));
    // The shortest form only: the shared prefix is all that the two paths have in common.
    if (shared < previous.size() && shared < rec.path.size() && previous[shared] == rec.path[shared]) {
      return fail(at + " shares less of the previous path than it could");
    }
    const std::string problem = ClientPathProblem(rec.path);
    if (!problem.empty()) return fail(at + ": " + problem);
    const bool explicitSource = (rec.flags & kFlagSource) != 0;
    // A DeltaFile may name its source only when it differs from its path, as EncodeDirectory
    // writes it; a CopyFile must name one.
    if (explicitSource) {
      uint64_t length = 0;
      if (!CarriesSource(rec.kind) || !ReadCanonicalVarint(r, &length) || length > kMaxClientPath ||
          !r.ReadString(&rec.source, static_cast<size_t>(length)) || !IsValidClientPath(rec.source) ||
          (rec.kind == RecordKind::kDeltaFile && rec.source == rec.path)) {
        return fail(at + " has a bad source path");
      }
    } else if (rec.kind == RecordKind::kCopyFile) {
      return fail(at + " copies from nowhere");
    } else if (rec.kind == RecordKind::kDeltaFile) {
      rec.source = rec.path;
    }
    // kFlagSource is dropped from the kept flags, since EncodeDirectory derives it again from kind
    // and source.
    rec.flags &= ~kFlagSource;
    bool ok = true;
    switch (rec.kind) {
      case RecordKind::kDeltaFile:
        rec.oldPrinted = CarriesOldPrint(rec, header.version);
        ok = rec.oldPrinted ? ReadSize(r, &rec.oldSize, &rec.oldPrint, width) : ReadCanonicalVarint(r, &rec.oldSize);
        if (ok && header.version >= 6) {
          uint64_t raw = 0;
          ok = ReadCanonicalVarint(r, &raw) && ReadPrint(r, &rec.newPrint, width);
          if (ok && !NewSizeFromOld(rec.oldSize, raw, &rec.newSize)) return fail(at + " has a size out of range");
        } else if (ok) {
          ok = ReadSize(r, &rec.newSize, &rec.newPrint, width);
        }
        break;
      case RecordKind::kAddFile:
        ok = ReadSize(r, &rec.newSize, &rec.newPrint, width);
        break;
      case RecordKind::kCopyFile:
      case RecordKind::kSetAttributes:
        ok = ReadSize(r, &rec.newSize, &rec.newPrint, width);
        // The one stored size and print stand for both the old and the new content.
        rec.oldSize = rec.newSize;
        rec.oldPrint = rec.newPrint;
        break;
      default:
        break;
    }
    if (!ok) return fail(at + " is truncated");
    // A transform is accepted only on a DeltaFile with data, only of kind kExeProjection, and with
    // at most kMaxTransformData bytes.
    if ((rec.flags & kFlagTransform) != 0) {
      if (!rec.HasData() || rec.kind != RecordKind::kDeltaFile) return fail(at + " has a transform but no delta");
      uint64_t kind = 0, length = 0;
      if (!ReadCanonicalVarint(r, &kind) || !ReadCanonicalVarint(r, &length)) return fail(at + " is truncated");
      if (kind != static_cast<uint64_t>(TransformKind::kExeProjection)) {
        return fail(at + " needs transform " + std::to_string(kind) + ", which this engine does not have");
      }
      if (length > kMaxTransformData || !r.ReadString(&rec.transformData, static_cast<size_t>(length))) {
        return fail(at + " has transform data beyond the directory or its limit");
      }
      rec.transform = static_cast<TransformKind>(kind);
    }
    if (rec.IsFolder() && rec.flags != 0) return fail(at + " has flags a folder cannot have");
    // The members of an alternative group name one target: it counts once.
    if (rec.kind != RecordKind::kRemoveFile && rec.kind != RecordKind::kRemoveFolder &&
        !(records.empty() ? false : ContinuesGroup(records.back(), rec)) &&
        !targets.insert(FoldCase(rec.path)).second) {
      // Targets compare by FoldCase key, so "Data\A.pak" and "data\a.pak" clash; removals are
      // skipped, and a record that continues the previous record's group is not counted again.
      return fail("path '" + rec.path + "' is written twice");
    }
    anyData = anyData || rec.HasData();
    records.push_back(std::move(rec));
  }
  if (r.remaining() != 0) return fail("directory has trailing bytes");
  // With 3 other old builds a group may have 5 members: one per old build, the header's oldBuild
  // included, and the AddFile.
  const std::string groupProblem = AlternativeGroupProblem(records, header.otherOldBuilds.size() + 2);
  if (!groupProblem.empty()) return fail(groupProblem);
  // Blocks must exist exactly when some record has data, and no payload bytes may exist without
  // blocks.
  if (anyData != (header.blockCount > 0)) return fail("the payload blocks do not match the records that need data");
  if (header.blockCount == 0 && header.payloadSize != 0) return fail("a payload area without blocks");
  // Nothing can be written inside a path that becomes a file.
  std::set<std::string> files;
  // First the folded paths of every record with new content are gathered, then each non-removal
  // record's ancestors are looked up in them: a new file "x" refuses any record at "x\y".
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

// SHA-256 over the digests back to back in the given order, so the same digests in another order
// give another result.
Digest ContentDigest(const std::vector<Digest>& newDigests) {
  Sha256 sha;
  for (const Digest& d : newDigests) sha.Update(d.data(), d.size());
  return sha.Finish();
}

}  // namespace ixo::engine
