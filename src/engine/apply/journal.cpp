/*
 * Records which patch an apply run belongs to, as a small file whose whole content is a fixed
 * magic followed by the patch digest. ReadJournal compares that content byte for byte against the
 * expected digest, and WriteJournal writes it to a temporary sibling, flushes and closes it, then
 * renames it over the journal path.
 */
#include "apply/journal.h"

#include <cstring>
#include <memory>

namespace ixo::engine {

namespace {

constexpr char kJournalMagic[8] = {'I', 'X', 'O', 'J', 'R', 'N', 'L', '1'};
// 8 magic bytes plus the digest; any file of another size is never read as a journal.
constexpr size_t kJournalSize = sizeof kJournalMagic + sizeof(Digest);

}  // namespace

JournalState ReadJournal(FileSystem& fs, const std::string& path, const Digest& patchDigest) {
  std::unique_ptr<InputFile> in;
  // Any open failure, not only a missing file, counts as no journal.
  if (fs.OpenRead(path, &in) != FsError::kOk) return JournalState::kNone;
  unsigned char bytes[kJournalSize];
  // A size mismatch, a read error, a wrong magic or another digest all end up here, so a damaged
  // journal is treated like one left by a different patch.
  if (in->Size() != kJournalSize || in->ReadAt(0, bytes, sizeof bytes) != FsError::kOk ||
      std::memcmp(bytes, kJournalMagic, sizeof kJournalMagic) != 0 ||
      std::memcmp(bytes + sizeof kJournalMagic, patchDigest.data(), patchDigest.size()) != 0) {
    return JournalState::kOtherPatch;
  }
  return JournalState::kThisPatch;
}

FsError WriteJournal(FileSystem& fs, const std::string& path, const Digest& patchDigest) {
  // The content is written under `path` + ".tmp", so the final name only ever appears by the
  // rename below.
  const std::string temp = path + ".tmp";
  std::unique_ptr<OutputFile> out;
  FsError e = fs.Create(temp, &out);
  if (e != FsError::kOk) return e;
  e = out->Write(kJournalMagic, sizeof kJournalMagic);
  if (e == FsError::kOk) e = out->Write(patchDigest.data(), patchDigest.size());
  if (e == FsError::kOk) e = out->Flush();
  if (e == FsError::kOk) e = out->Close();
  // The output file object is destroyed before the rename, so no handle stays open on the
  // temporary file while it is moved.
  out.reset();
  if (e == FsError::kOk) e = fs.Replace(temp, path);
  // A failed write, flush, close or rename removes the temporary file; the result of that removal
  // is ignored and the first error is returned.
  if (e != FsError::kOk) fs.Remove(temp);
  return e;
}

}  // namespace ixo::engine
