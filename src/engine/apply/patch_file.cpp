/*
 * Opens and validates a patch file, and hashes any file in fixed-size chunks. OpenPatch reads and
 * checks the header, then hashes everything before the trailing digest and compares it. Only after
 * that match does it decode the compressed directory that follows the header, parse its prelude
 * and records, and check each record's transform data against the record's file sizes. The
 * OpenedPatch is filled only when every step succeeds. On a refusal that has a cause to report,
 * `why` explains it; out-of-memory results leave it unset.
 */
#include "apply/patch_file.h"

#include <algorithm>
#include <new>

#include "apply/coded_stream.h"
#include "exe/projection.h"
#include "format/delta_format.h"

namespace ixo::engine {

namespace {

// 1 MiB per read, for both file hashing and patch hashing.
constexpr size_t kHashChunk = 1 << 20;

}  // namespace

// An empty file allocates no buffer and skips the loop, so it yields the digest of empty input and
// no progress calls. On failure, `digest` and `size` are not written.
FsError HashFile(FileSystem& fs, const std::string& path, Digest* digest, uint64_t* size, Progress* progress) {
  std::unique_ptr<InputFile> in;
  const FsError e = fs.OpenRead(path, &in);
  if (e != FsError::kOk) return e;
  const uint64_t total = in->Size();
  std::vector<unsigned char> buf;
  try {
    buf.resize(static_cast<size_t>(std::min<uint64_t>(total, kHashChunk)));  // most files are small
  } catch (const std::bad_alloc&) {
    return FsError::kNoMemory;
  }
  Sha256 sha;
  if (!sha.ok()) return FsError::kNoMemory;
  for (uint64_t done = 0; done < total;) {
    const size_t n = static_cast<size_t>(total - done < kHashChunk ? total - done : kHashChunk);
    const FsError re = in->ReadAt(done, buf.data(), n);
    if (re != FsError::kOk) return re;
    sha.Update(buf.data(), n);
    done += n;
    // Progress runs from 0 to 32768 for the whole file: a 3 MiB file reports 10922 after its first
    // chunk and 32768 at the end. The division cannot meet zero, because the loop never runs when
    // total is 0.
    if (progress) progress->FileProgress(static_cast<uint32_t>(done * 32768.0 / static_cast<double>(total)));
  }
  *digest = sha.Finish();
  *size = total;
  return FsError::kOk;
}

Status OpenPatch(FileSystem& fs, const std::string& path, OpenedPatch* patch, std::string* why) {
  std::unique_ptr<InputFile> file;
  const FsError oe = fs.OpenRead(path, &file);
  // Out of memory is reported as such, without a `why`.
  if (oe == FsError::kNoMemory) return Status::kOutOfMemory;
  if (oe != FsError::kOk) {
    *why = std::string("cannot open the patch file: ") + FsErrorName(oe);
    return Status::kCannotOpenPatch;
  }
  const uint64_t fileSize = file->Size();
  unsigned char head[kHeaderSize];
  // A file shorter than the header is still read as far as it goes, so an older-format file can be
  // recognised before the length check refuses it.
  const size_t headSize = static_cast<size_t>(fileSize < kHeaderSize ? fileSize : kHeaderSize);
  if (file->ReadAt(0, head, headSize) != FsError::kOk) {
    *why = "cannot read the patch file";
    return Status::kCannotOpenPatch;
  }
  // A patch of an older format (version 3 had a 40-byte header) is named as such.
  if (IsOtherVersion(head, headSize)) {
    *why = "unsupported version: the patch file is of another format version";
    return Status::kInvalidPatch;
  }
  // Needs at least a full header and the trailing digest.
  if (fileSize < kHeaderSize + kDigestSize) {
    *why = "the patch file is too short";
    return Status::kInvalidPatch;
  }
  std::optional<PatchHeader> header = DecodeHeader(head, sizeof head);
  if (!header) {
    *why = "not a patch file of this format";
    return Status::kInvalidPatch;
  }
  // The size the header declares must match the file exactly.
  if (header->FileSize() != fileSize) {
    *why = "the patch file is truncated or has extra bytes";
    return Status::kInvalidPatch;
  }

  // The whole-file digest first: nothing else in the file is trusted before it matches.
  std::vector<unsigned char> buf;
  try {
    buf.resize(kHashChunk);
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
  Sha256 sha;
  if (!sha.ok()) return Status::kOutOfMemory;
  // The digest covers every byte before the last kDigestSize bytes, which hold the stored digest.
  const uint64_t body = fileSize - kDigestSize;
  for (uint64_t done = 0; done < body;) {
    const size_t n = static_cast<size_t>(body - done < kHashChunk ? body - done : kHashChunk);
    if (file->ReadAt(done, buf.data(), n) != FsError::kOk) {
      *why = "cannot read the patch file";
      return Status::kCannotOpenPatch;
    }
    sha.Update(buf.data(), n);
    done += n;
  }
  Digest stored;
  if (file->ReadAt(body, stored.data(), stored.size()) != FsError::kOk) {
    *why = "cannot read the patch file";
    return Status::kCannotOpenPatch;
  }
  if (sha.Finish() != stored) {
    *why = "the patch file is corrupted (digest mismatch)";
    return Status::kInvalidPatch;
  }

  std::vector<unsigned char> dir;
  try {
    dir.resize(header->directoryRawSize);
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
  {
    // The directory's coded bytes start right after the header and span directorySize bytes; they
    // must decode to exactly directoryRawSize bytes.
    CodedStream stream(*file, kHeaderSize, header->directorySize, kMaxDirectoryDictionary);
    DecodeResult dr = stream.Init();
    // An empty directory skips the read but still has to leave the stream fully consumed.
    if (dr == DecodeResult::kOk && !dir.empty()) dr = stream.Read(dir.data(), dir.size());
    // Coded bytes left over after the expected output count as corruption.
    if (dr == DecodeResult::kOk && !stream.FullyConsumed()) dr = DecodeResult::kCorrupt;
    if (dr == DecodeResult::kNoMemory) return Status::kOutOfMemory;
    if (dr == DecodeResult::kPatchRead) {
      *why = "cannot read the patch file";
      return Status::kCannotOpenPatch;
    }
    if (dr != DecodeResult::kOk) {
      *why = "the patch directory does not decode to its size";
      return Status::kInvalidPatch;
    }
  }
  std::string dirWhy;
  // The prelude's length is the offset at which the records begin.
  const std::optional<size_t> prelude = DecodeDirectoryPrelude(dir.data(), dir.size(), &*header);
  if (!prelude) {
    *why = "malformed patch directory: the list of old builds is malformed";
    return Status::kInvalidPatch;
  }
  std::optional<std::vector<PatchRecord>> records =
      DecodeDirectory(dir.data() + *prelude, dir.size() - *prelude, *header, &dirWhy);
  if (!records) {
    *why = "malformed patch directory: " + dirWhy;
    return Status::kInvalidPatch;
  }
  // The side data of each transform, against the sizes of its files: a patch whose
  // transform cannot be undone is refused before anything is looked at (one decoded at a
  // time, and dropped: staging decodes it again).
  for (size_t i = 0; i < records->size(); ++i) {
    const PatchRecord& r = (*records)[i];
    if (r.transform == TransformKind::kNone) continue;
    const auto* data = reinterpret_cast<const unsigned char*>(r.transformData.data());
    if (!ReferenceProjection::Decode(data, r.transformData.size(), r.oldSize, r.newSize)) {
      *why = "malformed patch directory: record " + std::to_string(i) +
             " has transform data that does not fit its files";
      return Status::kInvalidPatch;
    }
  }
  // Only reached when every check has passed, so a failed open leaves `patch` untouched.
  patch->file = std::move(file);
  patch->header = *header;
  patch->records = std::move(*records);
  // The payload begins right after the coded directory.
  patch->payloadStart = kHeaderSize + header->directorySize;
  patch->digest = stored;
  return Status::kOk;
}

}  // namespace ixo::engine
