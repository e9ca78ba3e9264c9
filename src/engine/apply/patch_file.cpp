#include "apply/patch_file.h"

#include <zlib.h>

#include <new>

namespace ixo::engine {

namespace {

constexpr size_t kHashChunk = 1 << 20;

// Inflates one raw deflate stream that must fill `out` exactly and end with the input.
bool InflateExactly(std::vector<unsigned char>& in, std::vector<unsigned char>* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  unsigned char none = 0;
  z.next_in = in.empty() ? &none : in.data();
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->empty() ? &none : out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
  inflateEnd(&z);
  return ok;
}

}  // namespace

FsError HashFile(FileSystem& fs, const std::string& path, Digest* digest, uint64_t* size, Progress* progress) {
  std::unique_ptr<InputFile> in;
  const FsError e = fs.OpenRead(path, &in);
  if (e != FsError::kOk) return e;
  std::vector<unsigned char> buf;
  try {
    buf.resize(kHashChunk);
  } catch (const std::bad_alloc&) {
    return FsError::kNoMemory;
  }
  Sha256 sha;
  if (!sha.ok()) return FsError::kNoMemory;
  const uint64_t total = in->Size();
  for (uint64_t done = 0; done < total;) {
    const size_t n = static_cast<size_t>(total - done < kHashChunk ? total - done : kHashChunk);
    const FsError re = in->ReadAt(done, buf.data(), n);
    if (re != FsError::kOk) return re;
    sha.Update(buf.data(), n);
    done += n;
    if (progress) progress->FileProgress(static_cast<uint32_t>(done * 32768.0 / static_cast<double>(total)));
  }
  *digest = sha.Finish();
  *size = total;
  return FsError::kOk;
}

Status OpenPatch(FileSystem& fs, const std::string& path, OpenedPatch* patch, std::string* why) {
  std::unique_ptr<InputFile> file;
  const FsError oe = fs.OpenRead(path, &file);
  if (oe == FsError::kNoMemory) return Status::kOutOfMemory;
  if (oe != FsError::kOk) {
    *why = std::string("cannot open the patch file: ") + FsErrorName(oe);
    return Status::kCannotOpenPatch;
  }
  const uint64_t fileSize = file->Size();
  unsigned char head[kHeaderSize];
  if (fileSize < kHeaderSize + kDigestSize) {
    *why = "the patch file is too short";
    return Status::kInvalidPatch;
  }
  if (file->ReadAt(0, head, sizeof head) != FsError::kOk) {
    *why = "cannot read the patch file";
    return Status::kCannotOpenPatch;
  }
  std::optional<PatchHeader> header = DecodeHeader(head, sizeof head);
  if (!header) {
    *why = "not a patch file of this format";
    return Status::kInvalidPatch;
  }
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

  std::vector<unsigned char> packed, dir;
  try {
    packed.resize(header->directorySize);
    dir.resize(header->directoryRawSize);
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
  if (!packed.empty() && file->ReadAt(kHeaderSize, packed.data(), packed.size()) != FsError::kOk) {
    *why = "cannot read the patch file";
    return Status::kCannotOpenPatch;
  }
  if (!InflateExactly(packed, &dir)) {
    *why = "the patch directory does not inflate to its size";
    return Status::kInvalidPatch;
  }
  std::string dirWhy;
  std::optional<std::vector<PatchRecord>> records = DecodeDirectory(dir.data(), dir.size(), *header, &dirWhy);
  if (!records) {
    *why = "malformed patch directory: " + dirWhy;
    return Status::kInvalidPatch;
  }
  patch->file = std::move(file);
  patch->header = *header;
  patch->records = std::move(*records);
  patch->payloadStart = kHeaderSize + header->directorySize;
  patch->digest = stored;
  return Status::kOk;
}

}  // namespace ixo::engine
