#include "apply/applier.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "apply/journal.h"
#include "apply/patch_file.h"
#include "apply/stream_decoder.h"
#include "exe/parallel_unprojector.h"
#include "exe/projection.h"
#include "format/alternatives.h"
#include "format/client_path.h"

namespace ixo::engine {

namespace {

constexpr size_t kSinkBuffer = 1 << 20;
constexpr size_t kDirectWrite = 256 << 10;
constexpr uint64_t kSpaceMargin = 1 << 20;

Status StatusForWrite(FsError e) {
  switch (e) {
    case FsError::kDiskFull: return Status::kDiskFull;
    case FsError::kNoMemory: return Status::kOutOfMemory;
    case FsError::kAccessDenied:
    case FsError::kInUse: return Status::kWriteDenied;
    default: return Status::kCannotCreateFile;
  }
}

Status StatusForReplace(FsError e) {
  switch (e) {
    case FsError::kDiskFull: return Status::kDiskFull;
    case FsError::kNoMemory: return Status::kOutOfMemory;
    case FsError::kIsFolder:
    case FsError::kNotFolder:
    case FsError::kOtherVolume: return Status::kCannotCreateFile;
    default: return Status::kWriteDenied;
  }
}

// Writes through a buffer into a staged file, hashing and counting what passes.
class StagingSink : public ByteSink {
 public:
  StagingSink(OutputFile& out, uint64_t expected, Progress& progress)
      : out_(out), expected_(expected), progress_(progress) {}
  StagingSink(const StagingSink&) = delete;  // unhashed_ refers to this one
  StagingSink& operator=(const StagingSink&) = delete;
  bool Put(const void* data, size_t n) override {
    sha_.Update(data, n);
    return Write(data, n);
  }
  // The writing half alone, for bytes that are hashed elsewhere (SetDigest).
  ByteSink& Unhashed() { return unhashed_; }
  void SetDigest(const Digest& digest) { digest_ = digest; }
  bool Write(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    written_ += n;
    if (buffer_.empty() && n >= kDirectWrite) {
      // A whole chunk (the second thread's): written as it is, without a copy. A sink fed
      // only so never allocates its buffer.
      error_ = out_.Write(p, n);
      ReportProgress();
      return error_ == FsError::kOk;
    }
    if (buffer_.capacity() == 0) buffer_.reserve(kSinkBuffer);
    while (n > 0) {
      const size_t take = std::min(n, kSinkBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + take);
      p += take;
      n -= take;
      if (buffer_.size() == kSinkBuffer && !Drain()) return false;
    }
    return true;
  }
  bool Drain() {
    if (!buffer_.empty()) {
      error_ = out_.Write(buffer_.data(), buffer_.size());
      buffer_.clear();
      ReportProgress();
    }
    return error_ == FsError::kOk;
  }
  void ReportProgress() {
    if (expected_ > 0) progress_.FileProgress(static_cast<uint32_t>(written_ * 32768.0 / static_cast<double>(expected_)));
  }
  FsError error() const { return error_; }
  uint64_t written() const { return written_; }
  Digest Finish() { return digest_ ? *digest_ : sha_.Finish(); }

 private:
  class UnhashedSink : public ByteSink {
   public:
    explicit UnhashedSink(StagingSink& owner) : owner_(owner) {}
    bool Put(const void* data, size_t n) override { return owner_.Write(data, n); }

   private:
    StagingSink& owner_;
  };

  OutputFile& out_;
  uint64_t expected_;
  Progress& progress_;
  std::vector<unsigned char> buffer_;
  Sha256 sha_;
  std::optional<Digest> digest_;
  UnhashedSink unhashed_{*this};
  uint64_t written_ = 0;
  FsError error_ = FsError::kOk;
};

struct Entry {
  FileState state = FileState::kReady;
  bool targetExists = false;
  bool targetReadOnly = false;
  bool attributesOnly = false;  // content already right; only the read-only attribute differs
  bool staged = false;          // a verified new file waits in the staging folder
  bool hasDigest = false;       // newDigest holds the full SHA-256 of the record's new content
  bool repair = false;          // the chosen member of a group restores a file that matched no old build
  bool confirmSource = false;   // the source's size matched; the file it makes confirms its content
  Digest newDigest{};
};



class Run {
 public:
  Run(FileSystem& fs, const std::string& client, const std::string& staging, OpenedPatch& patch, Progress& progress,
      uint64_t parallelFrom = ApplyOptions().parallelFrom)
      : fs_(fs), client_(client), staging_(staging), patch_(patch), progress_(progress), parallelFrom_(parallelFrom) {}

  // Classifies every record; returns the first failure (after classifying all of them
  // when keepGoing is set).
  Status Plan(bool keepGoing);
  Status Checks();
  Status Stage();
  // For a check that changes nothing: decodes and drops each file whose source only the
  // file it makes confirms, and marks a source that fails kModified. Returns the first
  // failure, after all of them.
  Status ConfirmSources();
  // Every new file's full SHA-256 (found in place, staged or written) against the header's
  // content digest: the last check before the first change.
  Status VerifyContent();
  Status Commit();
  // Makes the commit durable: every folder it changed, synced.
  Status SyncTouched();
  // Removes what the run left in the staging folder, and the folder.
  void DiscardStaged();
  JournalState ReadJournal();
  Status WriteJournal();
  void RemoveJournal() { fs_.Remove(JournalPath()); }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string Target(const std::string& clientPath) const { return fs_.Join(client_, clientPath); }
  // A file's fingerprint as this patch's records carry it.
  Fingerprint Print(const Digest& d) const { return FingerprintOf(d, FingerprintWidth(patch_.header.version)); }
  std::string StagedPath(size_t i) const { return fs_.Join(staging_, std::to_string(i) + ".new"); }
  // Where the commit keeps the old file that record i replaces or removes, until the end.
  std::string KeptPath(size_t i) const { return fs_.Join(staging_, std::to_string(i) + ".old"); }
  std::string JournalPath() const { return fs_.Join(staging_, "ixopatch.journal"); }
  bool StagedFileVerifies(size_t i, Digest* digest);
  Status Fail(Status s, const std::string& text) {
    progress_.Message(MessageKind::kError, text);
    return s;
  }
  Status SourceMismatch(const std::string& source) {
    return Fail(Status::kOldFileMismatch, "old file has the wrong size or checksum: " + source);
  }
  // Size and SHA-256 of a client file, read once per run.
  FsError Hash(const std::string& clientPath, uint64_t* size, Digest* digest);
  FileState Classify(size_t i, const PatchRecord& r, Entry* e);
  // Classifies the members of the group [begin, end) and returns the one that stands for
  // it; the others become kUnused.
  size_t ChooseAlternative(size_t begin, size_t end);
  Status StageOne(size_t i, const std::string& stagedPath, PayloadReader& payload);
  // Decodes record i's new content into `sink`, through the unprojection of the executable
  // stage where the record has it.
  DecodeResult Decode(const PatchRecord& r, InputFile* old, PayloadReader& payload, StagingSink& sink);
  // Why record i's decoding failed, as a run's failure. Any old bytes decode (and unproject)
  // to some file: a wrong source shows only in the fingerprint of what it made.
  Status DecodeFailure(size_t i, DecodeResult dr, FsError sinkError);
  // Creates a client folder and any missing parents.
  Status MakeFolders(const std::string& clientPath);
  // Whether every staged file can be renamed into place: the staging folder and each folder
  // that receives one (or its nearest existing ancestor) on one volume.
  Status CheckVolumes();

  FileSystem& fs_;
  std::string client_;
  std::string staging_;
  OpenedPatch& patch_;
  Progress& progress_;
  uint64_t parallelFrom_;
  std::vector<Entry> entries_;
  std::vector<std::string> staged_;  // per record; empty when nothing staged
  std::map<std::string, std::pair<uint64_t, Digest>> hashes_;
  // Whether the client folder at clientPath is empty once the commit's removals are done:
  // each file in it removed by a record, each folder in it removed and emptied in turn.
  bool EmptiedByRemovals(const std::string& clientPath);

  std::set<std::string> removedFiles_;    // folded paths of file removal records
  std::set<std::string> removedFolders_;  // folded paths of folder removal records
  FsError statError_ = FsError::kOk;    // why the last record came out kBlocked, if not a clash
  std::string statErrorPath_;            // the file that error concerns: the target or the source
  std::set<std::string> touched_;       // client folders the commit changed
  std::vector<std::string> kept_;       // old files the commit left to remove after it
};

FsError Run::Hash(const std::string& clientPath, uint64_t* size, Digest* digest) {
  const std::string key = FoldCase(clientPath);
  auto it = hashes_.find(key);
  if (it == hashes_.end()) {
    uint64_t s = 0;
    Digest d{};
    const FsError e = HashFile(fs_, Target(clientPath), &d, &s);
    if (e != FsError::kOk) return e;
    it = hashes_.emplace(key, std::make_pair(s, d)).first;
  }
  *size = it->second.first;
  *digest = it->second.second;
  return FsError::kOk;
}

bool Run::StagedFileVerifies(size_t i, Digest* digest) {
  const PatchRecord& r = patch_.records[i];
  FileInfo info;
  if (fs_.Stat(StagedPath(i), &info) != FsError::kOk || info.isFolder || info.size != r.newSize) return false;
  uint64_t size = 0;
  return HashFile(fs_, StagedPath(i), digest, &size) == FsError::kOk && Print(*digest) == r.newPrint;
}

FileState Run::Classify(size_t i, const PatchRecord& r, Entry* e) {
  FileInfo info;
  const FsError se = fs_.Stat(Target(r.path), &info);
  if (se != FsError::kOk && se != FsError::kNotFound) {
    statError_ = se;
    statErrorPath_ = r.path;
    return FileState::kBlocked;
  }
  const bool exists = se == FsError::kOk;
  e->targetExists = exists && !info.isFolder;
  e->targetReadOnly = e->targetExists && info.readOnly;
  switch (r.kind) {
    case RecordKind::kMakeFolder:
      // The commit removes files before it makes folders: a file in the way gives way only
      // to a file removal record.
      if (exists && info.isFolder) return FileState::kAlreadyUpdated;
      return exists && !removedFiles_.count(FoldCase(r.path)) ? FileState::kBlocked : FileState::kReady;
    case RecordKind::kRemoveFolder:
      return exists && info.isFolder ? FileState::kReady : FileState::kAlreadyUpdated;
    case RecordKind::kRemoveFile:
      return e->targetExists ? FileState::kReady : FileState::kAlreadyUpdated;
    default:
      break;
  }
  // A folder in the way gives way only when a record removes it and nothing is left in it
  // by then (the commit leaves a folder that still has entries in place).
  if (exists && info.isFolder && !(removedFolders_.count(FoldCase(r.path)) && EmptiedByRemovals(r.path))) {
    return FileState::kBlocked;
  }
  uint64_t size = 0;
  Digest digest{};
  if (e->targetExists && info.size == r.newSize && Hash(r.path, &size, &digest) == FsError::kOk &&
      Print(digest) == r.newPrint) {
    e->hasDigest = true;
    e->newDigest = digest;
    e->attributesOnly = info.readOnly != r.NewReadOnly();
    return e->attributesOnly ? FileState::kReady : FileState::kAlreadyUpdated;
  }
  // A run that stopped after staging (or during the commit) left this file verified and
  // ready: its source may be gone already.
  if (r.WritesFile() && StagedFileVerifies(i, &digest)) {
    e->staged = true;
    e->hasDigest = true;
    e->newDigest = digest;
    return FileState::kReady;
  }
  if (r.kind == RecordKind::kAddFile) return FileState::kReady;
  const std::string& source = r.kind == RecordKind::kSetAttributes ? r.path : r.source;
  FileInfo sourceInfo = info;
  const FsError sse = source == r.path ? se : fs_.Stat(Target(source), &sourceInfo);
  if (sse != FsError::kOk && sse != FsError::kNotFound) {
    statError_ = sse;
    statErrorPath_ = source;
    return FileState::kBlocked;
  }
  if (sse != FsError::kOk || sourceInfo.isFolder) return FileState::kMissing;
  if (sourceInfo.size != r.oldSize) return FileState::kModified;
  if (!r.oldPrinted) {
    e->confirmSource = true;
    return FileState::kReady;
  }
  const FsError he = Hash(source, &size, &digest);
  if (he == FsError::kNotFound) return FileState::kMissing;
  if (he != FsError::kOk) {
    statError_ = he;
    statErrorPath_ = source;
    return FileState::kBlocked;
  }
  if (Print(digest) != r.oldPrint) return FileState::kModified;
  return FileState::kReady;
}

bool Run::EmptiedByRemovals(const std::string& clientPath) {
  std::vector<std::string> names;
  if (fs_.ListFolder(Target(clientPath), &names) != FsError::kOk) return false;
  for (const std::string& name : names) {
    const std::string child = clientPath + "\\" + name;
    FileInfo info;
    if (fs_.Stat(Target(child), &info) != FsError::kOk) return false;
    const bool goes = info.isFolder ? removedFolders_.count(FoldCase(child)) && EmptiedByRemovals(child)
                                    : removedFiles_.count(FoldCase(child)) != 0;
    if (!goes) return false;
  }
  return true;
}

size_t Run::ChooseAlternative(size_t begin, size_t end) {
  // Why each member came out kBlocked, if it did: only the chosen member's reason stays.
  std::vector<std::pair<FsError, std::string>> statErrors;
  for (size_t k = begin; k < end; ++k) {
    Entry& e = entries_[k];
    statError_ = FsError::kOk;
    e.state = Classify(k, patch_.records[k], &e);
    statErrors.emplace_back(statError_, statErrorPath_);
    // An unchosen member's staged file stays listed, so that it is cleaned up with the rest.
    if (e.staged) staged_[k] = StagedPath(k);
  }
  auto first = [&](auto&& fits) {
    for (size_t k = begin; k < end; ++k) {
      if (fits(entries_[k])) return k;
    }
    return end;
  };
  // The new content in place first, then a file an interrupted run staged (its source may
  // be gone by now), then the first member whose source the client has. When none applies,
  // the first member's failure stands for the group.
  size_t chosen = first([](const Entry& e) { return e.state == FileState::kAlreadyUpdated; });
  if (chosen == end) chosen = first([](const Entry& e) { return e.staged; });
  if (chosen == end) chosen = first([](const Entry& e) { return e.state == FileState::kReady; });
  if (chosen == end) chosen = begin;
  for (size_t k = begin; k < end; ++k) {
    if (k != chosen) entries_[k].state = FileState::kUnused;
  }
  statError_ = statErrors[chosen - begin].first;
  statErrorPath_ = statErrors[chosen - begin].second;
  Entry& e = entries_[chosen];
  const PatchRecord& r = patch_.records[chosen];
  // The whole copy replaces a file that matched none of the old contents, or one missing
  // although every old build has it.
  e.repair = e.state == FileState::kReady && !e.attributesOnly && r.kind == RecordKind::kAddFile &&
             (r.Repair() || e.targetExists);
  return chosen;
}

Status Run::Plan(bool keepGoing) {
  progress_.Searching();
  // The journal and the staged files live in the staging folder (the client's cache): a
  // patch that brings a file of one of those names would lose it, or have a staged file
  // taken for it. Such a patch is refused before anything is looked at.
  std::set<std::string> ownNames = {FoldCase(JournalPath())};
  for (size_t i = 0; i < patch_.records.size(); ++i) {
    ownNames.insert(FoldCase(StagedPath(i)));
    ownNames.insert(FoldCase(KeptPath(i)));
  }
  for (const PatchRecord& r : patch_.records) {
    if (ownNames.count(FoldCase(Target(r.path)))) {
      return Fail(Status::kCannotCreateFile,
                  "cannot create '" + r.path + "': the patch engine keeps a file of its own under that name");
    }
  }
  Status first = Status::kOk;
  for (const PatchRecord& r : patch_.records) {
    if (r.kind == RecordKind::kRemoveFile) removedFiles_.insert(FoldCase(r.path));
    if (r.kind == RecordKind::kRemoveFolder) removedFolders_.insert(FoldCase(r.path));
  }
  entries_.assign(patch_.records.size(), Entry{});
  staged_.assign(patch_.records.size(), std::string());
  for (size_t begin = 0; begin < patch_.records.size();) {
    const size_t end = GroupEnd(patch_.records, begin);
    size_t i = begin;
    if (patch_.records[begin].Alternative()) {
      i = ChooseAlternative(begin, end);
    } else {
      entries_[i].state = Classify(i, patch_.records[i], &entries_[i]);
      if (entries_[i].staged) staged_[i] = StagedPath(i);
    }
    begin = end;
    const PatchRecord& r = patch_.records[i];
    Entry& e = entries_[i];
    const std::string& source = r.source.empty() ? r.path : r.source;
    Status s = Status::kOk;
    switch (e.state) {
      case FileState::kMissing:
        s = Fail(Status::kOldFileNotFound, "old file not found: " + source);
        break;
      case FileState::kModified:
        s = SourceMismatch(source);
        break;
      case FileState::kBlocked:
        if (statError_ != FsError::kOk) {
          s = Fail(StatusForWrite(statError_), "cannot examine '" + statErrorPath_ + "': " + FsErrorName(statError_));
          statError_ = FsError::kOk;
        } else {
          s = Fail(Status::kCannotCreateFile, "cannot create '" + r.path + "': a folder or file is in the way");
        }
        break;
      case FileState::kAlreadyUpdated:
        if (r.HasNew()) progress_.Message(MessageKind::kVerified, "already up to date: " + r.path);
        break;
      case FileState::kReady:
        if (r.HasOld() && r.kind != RecordKind::kRemoveFile && !e.confirmSource) {
          progress_.Message(MessageKind::kVerified, "verified: " + source);
        }
        break;
      case FileState::kUnused:
        break;
    }
    if (s != Status::kOk && first == Status::kOk) first = s;
    if (first != Status::kOk && !keepGoing) return first;
  }
  return first;
}

Status Run::Checks() {
  uint64_t needed = kSpaceMargin;
  std::set<std::string> passed;  // folders on the way checked already, with theirs
  for (size_t i = 0; i < patch_.records.size(); ++i) {
    const PatchRecord& r = patch_.records[i];
    const Entry& e = entries_[i];
    if (e.state != FileState::kReady) continue;
    if (r.WritesFile() && !e.attributesOnly && !e.staged) needed += r.newSize;
    const bool touchesTarget = r.kind == RecordKind::kRemoveFile || r.HasNew();
    // Read-only targets too: apply clears the attribute itself, but a file another
    // program holds must stop the run here, before the first change.
    if (touchesTarget && e.targetExists) {
      const FsError pe = fs_.ProbeWritable(Target(r.path));
      if (pe == FsError::kAccessDenied || pe == FsError::kInUse) {
        return Fail(Status::kWriteDenied, "cannot write '" + r.path + "': " + FsErrorName(pe));
      }
    }
    // A file on the way to the target (not one this patch removes) blocks it.
    for (std::string p = ParentPath(r.path); r.kind != RecordKind::kRemoveFile && !p.empty(); p = ParentPath(p)) {
      if (!passed.insert(p).second) break;
      FileInfo info;
      if (fs_.Stat(Target(p), &info) == FsError::kOk && !info.isFolder && !removedFiles_.count(FoldCase(p))) {
        return Fail(Status::kCannotCreateFile, "cannot create '" + r.path + "': '" + p + "' is a file");
      }
    }
  }
  const FsError me = fs_.MakeFolder(staging_);
  if (me != FsError::kOk) {
    return Fail(StatusForWrite(me), "cannot create the staging folder " + staging_ + ": " + FsErrorName(me));
  }
  const Status vs = CheckVolumes();
  if (vs != Status::kOk) return vs;
  uint64_t free = 0;
  if (fs_.FreeSpace(staging_, &free) == FsError::kOk && free < needed) {
    return Fail(Status::kDiskFull, "not enough disk space: " + std::to_string(needed) + " bytes needed, " +
                                       std::to_string(free) + " free");
  }
  return Status::kOk;
}

Status Run::CheckVolumes() {
  VolumeId staging;
  const FsError se = fs_.VolumeOf(staging_, &staging);
  if (se != FsError::kOk) {
    return Fail(StatusForWrite(se), "cannot examine the staging folder " + staging_ + ": " + FsErrorName(se));
  }
  std::set<std::string> checked;  // folded client paths of the folders looked at
  for (size_t i = 0; i < patch_.records.size(); ++i) {
    const PatchRecord& r = patch_.records[i];
    const Entry& e = entries_[i];
    if (e.state != FileState::kReady || !r.WritesFile() || e.attributesOnly) continue;
    std::string folder = ParentPath(r.path);
    if (!checked.insert(FoldCase(folder)).second) continue;
    // A folder the commit makes lies on the volume of the nearest one that exists.
    FileInfo info;
    while (!folder.empty() && !(fs_.Stat(Target(folder), &info) == FsError::kOk && info.isFolder)) {
      folder = ParentPath(folder);
    }
    const std::string native = folder.empty() ? client_ : Target(folder);
    VolumeId target;
    const FsError te = fs_.VolumeOf(native, &target);
    if (te != FsError::kOk) return Fail(StatusForWrite(te), "cannot examine '" + native + "': " + FsErrorName(te));
    if (target != staging) {
      return Fail(Status::kCannotCreateFile,
                  "cannot move the new '" + r.path + "' into place: the staging folder " + staging_ + " and " +
                      native + " lie on different volumes (the staging folder must be on the client's volume)");
    }
  }
  return Status::kOk;
}

Status Run::StageOne(size_t i, const std::string& stagedPath, PayloadReader& payload) {
  const PatchRecord& r = patch_.records[i];
  std::unique_ptr<OutputFile> out;
  FsError ce = fs_.Create(stagedPath, &out);
  if (ce != FsError::kOk) return Fail(StatusForWrite(ce), "cannot create a file for '" + r.path + "': " + FsErrorName(ce));
  staged_[i] = stagedPath;
  StagingSink sink(*out, r.newSize, progress_);
  std::unique_ptr<InputFile> old;
  if (r.kind != RecordKind::kAddFile) {
    const FsError oe = fs_.OpenRead(Target(r.source), &old);
    if (oe != FsError::kOk) return Fail(Status::kOldFileNotFound, "cannot read old file '" + r.source + "'");
  }
  DecodeResult dr = Decode(r, old.get(), payload, sink);
  if (dr == DecodeResult::kOk && !sink.Drain()) dr = DecodeResult::kSinkFailed;
  if (dr != DecodeResult::kOk) return DecodeFailure(i, dr, sink.error());
  FsError fe = out->Flush();
  if (fe == FsError::kOk) fe = out->Close();
  if (fe != FsError::kOk) return Fail(StatusForWrite(fe), "cannot write '" + r.path + "': " + FsErrorName(fe));
  const Digest digest = sink.Finish();
  if (sink.written() != r.newSize || Print(digest) != r.newPrint) {
    if (entries_[i].confirmSource) return SourceMismatch(r.source);
    return Fail(Status::kInvalidPatch, "the new '" + r.path + "' does not match its checksum");
  }
  if (entries_[i].confirmSource) progress_.Message(MessageKind::kVerified, "verified: " + r.source);
  entries_[i].hasDigest = true;
  entries_[i].newDigest = digest;
  return Status::kOk;
}

DecodeResult Run::Decode(const PatchRecord& r, InputFile* old, PayloadReader& payload, StagingSink& sink) {
  DecodeResult dr = DecodeResult::kOk;
  try {
    if (r.HasData() && r.transform == TransformKind::kExeProjection) {
      // The payload makes the projected file; the Unprojector turns it back on its way to
      // the staged file (OpenPatch checked the side data already).
      const auto* data = reinterpret_cast<const unsigned char*>(r.transformData.data());
      const std::optional<ReferenceProjection> projection =
          ReferenceProjection::Decode(data, r.transformData.size(), r.oldSize, r.newSize);
      if (!projection) {
        dr = DecodeResult::kCorrupt;
      } else {
        std::unique_ptr<ParallelUnprojector> parallel;
        if (r.newSize >= parallelFrom_ && std::thread::hardware_concurrency() > 1) {
          try {
            parallel = std::make_unique<ParallelUnprojector>(*projection, sink.Unhashed());
          } catch (const std::system_error&) {
            // No second thread: the unprojection runs on this one.
          }
        }
        bool finished;
        if (parallel) {
          dr = payload.Next(old, r.newSize, parallel.get());
          finished = dr == DecodeResult::kOk && parallel->Finish();
          if (finished) sink.SetDigest(parallel->digest());
        } else {
          Unprojector unprojector(*projection, sink);
          dr = payload.Next(old, r.newSize, &unprojector);
          finished = dr == DecodeResult::kOk && unprojector.Finish();
        }
        if (dr == DecodeResult::kOk && !finished) {
          dr = sink.error() != FsError::kOk ? DecodeResult::kSinkFailed : DecodeResult::kCorrupt;
        }
      }
    } else if (r.HasData()) {
      dr = payload.Next(old, r.newSize, &sink);
    } else if (r.kind == RecordKind::kCopyFile) {
      std::vector<unsigned char> buf(kSinkBuffer);
      for (uint64_t done = 0; done < r.newSize && dr == DecodeResult::kOk;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(r.newSize - done, buf.size()));
        if (old->ReadAt(done, buf.data(), n) != FsError::kOk) dr = DecodeResult::kOldRead;
        else if (!sink.Put(buf.data(), n)) dr = DecodeResult::kSinkFailed;
        done += n;
      }
    }
  } catch (const std::bad_alloc&) {
    dr = DecodeResult::kNoMemory;
  }
  return dr;
}

Status Run::DecodeFailure(size_t i, DecodeResult dr, FsError sinkError) {
  const PatchRecord& r = patch_.records[i];
  switch (dr) {
    case DecodeResult::kOk: break;
    case DecodeResult::kCorrupt: return Fail(Status::kInvalidPatch, "the patch data for '" + r.path + "' is corrupted");
    case DecodeResult::kPatchRead: return Fail(Status::kCannotOpenPatch, "cannot read the patch file");
    case DecodeResult::kOldRead: return Fail(Status::kOldFileNotFound, "cannot read old file '" + r.source + "'");
    case DecodeResult::kNoMemory: return Fail(Status::kOutOfMemory, "out of memory writing '" + r.path + "'");
    case DecodeResult::kSinkFailed:
      return Fail(StatusForWrite(sinkError), "cannot write '" + r.path + "': " + FsErrorName(sinkError));
  }
  return Status::kOk;
}

Status Run::ConfirmSources() {
  // Writes nothing: the sink only hashes what passes through it.
  class Discard : public OutputFile {
   public:
    FsError Write(const void*, size_t) override { return FsError::kOk; }
    FsError Flush() override { return FsError::kOk; }
    FsError Close() override { return FsError::kOk; }
  };
  auto needed = [&](size_t i) { return entries_[i].state == FileState::kReady && entries_[i].confirmSource; };
  size_t last = 0;
  for (size_t i = 0; i < patch_.records.size(); ++i) {
    if (needed(i)) last = i + 1;
  }
  Status first = Status::kOk;
  auto note = [&](size_t i, FileState state, Status s) {
    entries_[i].state = state;
    if (first == Status::kOk) first = s;
  };
  PayloadReader payload(*patch_.file, patch_.payloadStart, patch_.header.payloadSize, patch_.header.blockCount,
                        parallelFrom_);
  for (size_t i = 0; i < last; ++i) {
    const PatchRecord& r = patch_.records[i];
    if (!r.HasData()) continue;
    std::unique_ptr<InputFile> old;
    if (needed(i) && fs_.OpenRead(Target(r.source), &old) != FsError::kOk) {
      note(i, FileState::kMissing, Fail(Status::kOldFileNotFound, "cannot read old file '" + r.source + "'"));
    }
    DecodeResult dr;
    if (!old) {
      // Nothing to confirm here (or nothing to read): the payload is read past its data.
      dr = payload.Next(nullptr, r.newSize, nullptr);
    } else {
      Discard out;
      StagingSink sink(out, r.newSize, progress_);
      dr = Decode(r, old.get(), payload, sink);
      if (dr == DecodeResult::kOk && Print(sink.Finish()) == r.newPrint) {
        progress_.Message(MessageKind::kVerified, "verified: " + r.source);
      } else if (dr == DecodeResult::kOk) {
        note(i, FileState::kModified, SourceMismatch(r.source));
      }
    }
    if (dr != DecodeResult::kOk) return first == Status::kOk ? DecodeFailure(i, dr, FsError::kOk) : first;
  }
  return first;
}

Status Run::Stage() {
  auto toWrite = [&](size_t i) {
    const Entry& e = entries_[i];
    return e.state == FileState::kReady && patch_.records[i].WritesFile() && !e.attributesOnly && !e.staged;
  };
  int32_t count = 0;
  for (size_t i = 0; i < patch_.records.size(); ++i) count += toWrite(i) ? 1 : 0;
  progress_.FileCount(count);
  progress_.Message(MessageKind::kInfo, "writing " + std::to_string(count) + " files");
  // The payload is read in record order; the data of a record that needs no writing is
  // decoded and dropped, up to the last record that is written.
  size_t last = 0;
  for (size_t i = 0; i < patch_.records.size(); ++i) {
    if (toWrite(i)) last = i + 1;
  }
  PayloadReader payload(*patch_.file, patch_.payloadStart, patch_.header.payloadSize, patch_.header.blockCount,
                        parallelFrom_);
  for (size_t i = 0; i < last; ++i) {
    const PatchRecord& r = patch_.records[i];
    if (!toWrite(i)) {
      if (!r.HasData()) continue;
      const DecodeResult dr = payload.Next(nullptr, r.newSize, nullptr);
      if (dr == DecodeResult::kNoMemory) return Fail(Status::kOutOfMemory, "out of memory reading the patch");
      if (dr == DecodeResult::kPatchRead) return Fail(Status::kCannotOpenPatch, "cannot read the patch file");
      if (dr != DecodeResult::kOk) return Fail(Status::kInvalidPatch, "the patch data for '" + r.path + "' is corrupted");
      continue;
    }
    progress_.FileStart(r.path);
    const Status s = StageOne(i, StagedPath(i), payload);
    if (s != Status::kOk) return s;
    progress_.FileProgress(32768);
    progress_.FileEnd();
  }
  if (last == patch_.records.size() || std::none_of(patch_.records.begin() + last, patch_.records.end(),
                                                     [](const PatchRecord& r) { return r.HasData(); })) {
    const DecodeResult dr = payload.Finish();
    if (dr == DecodeResult::kPatchRead) return Fail(Status::kCannotOpenPatch, "cannot read the patch file");
    if (dr != DecodeResult::kOk) return Fail(Status::kInvalidPatch, "the patch data has bytes no file uses");
  }
  return Status::kOk;
}

Status Run::VerifyContent() {
  std::vector<Digest> digests;
  for (size_t i = 0; i < patch_.records.size(); ++i) {
    if (!patch_.records[i].HasNew()) continue;
    const Entry& e = entries_[i];
    // A group's new content counts once: through the member that stands for it.
    if (e.state == FileState::kUnused) continue;
    if (!e.hasDigest) return Fail(Status::kInvalidPatch, "no checksum for the new '" + patch_.records[i].path + "'");
    digests.push_back(e.newDigest);
  }
  if (ContentDigest(digests) != patch_.header.contentDigest) {
    return Fail(Status::kInvalidPatch, "the new files do not match the patch's content digest");
  }
  return Status::kOk;
}

Status Run::MakeFolders(const std::string& clientPath) {
  if (clientPath.empty()) return Status::kOk;
  FileInfo info;
  if (fs_.Stat(Target(clientPath), &info) == FsError::kOk && info.isFolder) return Status::kOk;
  const Status s = MakeFolders(ParentPath(clientPath));
  if (s != Status::kOk) return s;
  const FsError e = fs_.MakeFolder(Target(clientPath));
  if (e != FsError::kOk) return Fail(StatusForWrite(e), "cannot create folder '" + clientPath + "': " + FsErrorName(e));
  return Status::kOk;
}

Status Run::SyncTouched() {
  for (const std::string& folder : touched_) {
    const std::string native = folder.empty() ? client_ : Target(folder);
    const FsError e = fs_.SyncFolder(native);
    if (e != FsError::kOk && e != FsError::kNotFound) {
      return Fail(StatusForReplace(e), "cannot make the changes in '" + native + "' durable: " + FsErrorName(e));
    }
  }
  return Status::kOk;
}

Status Run::Commit() {
  const auto& recs = patch_.records;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (entries_[i].state == FileState::kReady) touched_.insert(ParentPath(recs[i].path));
  }
  // Every old file the commit replaces or removes gets a second name in the staging folder
  // first, where the file system offers it: the commit then frees no blocks, and the old
  // files go after it, all at once (freeing can cost a device round trip per file). A
  // crash leaves only extra names in the staging folder, which the next run removes.
  for (size_t i = 0; i < recs.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.state != FileState::kReady || !e.targetExists) continue;
    const bool replaces = recs[i].HasNew() && !staged_[i].empty();
    if ((replaces || recs[i].kind == RecordKind::kRemoveFile) && fs_.Keep(Target(recs[i].path), KeptPath(i))) {
      kept_.push_back(KeptPath(i));
    }
  }
  // Removals first: a new file may take the place of an old folder, and the reverse.
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].kind != RecordKind::kRemoveFile || entries_[i].state != FileState::kReady) continue;
    const std::string t = Target(recs[i].path);
    if (entries_[i].targetReadOnly) fs_.SetReadOnly(t, false);
    const FsError e = fs_.Remove(t);
    if (e != FsError::kOk && e != FsError::kNotFound) {
      return Fail(StatusForReplace(e), "cannot remove '" + recs[i].path + "': " + FsErrorName(e));
    }
    progress_.Message(MessageKind::kRemoved, "removed: " + recs[i].path);
  }
  std::vector<size_t> folders;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].kind == RecordKind::kRemoveFolder && entries_[i].state == FileState::kReady) folders.push_back(i);
  }
  // Deepest first, so that a folder's subfolders are gone before it.
  std::sort(folders.begin(), folders.end(), [&](size_t a, size_t b) { return recs[a].path.size() > recs[b].path.size(); });
  for (size_t i : folders) {
    const FsError e = fs_.RemoveFolder(Target(recs[i].path));
    if (e == FsError::kNotEmpty) {
      progress_.Message(MessageKind::kWarning, "folder not empty, left in place: " + recs[i].path);
    } else if (e == FsError::kOk) {
      progress_.Message(MessageKind::kRemoved, "removed folder: " + recs[i].path);
    } else if (e != FsError::kNotFound) {
      return Fail(StatusForReplace(e), "cannot remove folder '" + recs[i].path + "': " + FsErrorName(e));
    }
  }
  folders.clear();
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].kind == RecordKind::kMakeFolder && entries_[i].state == FileState::kReady) folders.push_back(i);
  }
  std::sort(folders.begin(), folders.end(), [&](size_t a, size_t b) { return recs[a].path.size() < recs[b].path.size(); });
  for (size_t i : folders) {
    const Status s = MakeFolders(recs[i].path);
    if (s != Status::kOk) return s;
  }
  for (size_t i = 0; i < recs.size(); ++i) {
    if (entries_[i].state != FileState::kReady || !recs[i].HasNew()) continue;
    const std::string t = Target(recs[i].path);
    // A folder of build N that someone removed while it was empty comes back.
    const Status ms = MakeFolders(ParentPath(recs[i].path));
    if (ms != Status::kOk) return ms;
    if (!staged_[i].empty()) {
      if (entries_[i].targetReadOnly) fs_.SetReadOnly(t, false);
      const FsError e = fs_.Replace(staged_[i], t);
      if (e != FsError::kOk) return Fail(StatusForReplace(e), "cannot replace '" + recs[i].path + "': " + FsErrorName(e));
      staged_[i].clear();
      if (entries_[i].repair) progress_.Message(MessageKind::kRepaired, "repaired: " + recs[i].path);
    }
    if (recs[i].NewReadOnly() || entries_[i].attributesOnly) {
      const FsError e = fs_.SetReadOnly(t, recs[i].NewReadOnly());
      if (e != FsError::kOk) return Fail(StatusForReplace(e), "cannot set the attributes of '" + recs[i].path + "'");
    }
  }
  return Status::kOk;
}

void Run::DiscardStaged() {
  for (std::string& s : staged_) {
    if (!s.empty()) fs_.Remove(s);
    s.clear();
  }
  // Old files this run kept, and any that an earlier run left when it stopped between its
  // commit and its clean-up.
  std::vector<std::string> names;
  if (fs_.ListFolder(staging_, &names) == FsError::kOk && !names.empty()) {
    std::sort(names.begin(), names.end());
    kept_.clear();
    for (size_t i = 0; i < patch_.records.size(); ++i) {
      if (std::binary_search(names.begin(), names.end(), std::to_string(i) + ".old")) kept_.push_back(KeptPath(i));
    }
  }
  fs_.RemoveKept(kept_);
  kept_.clear();
  fs_.RemoveFolder(staging_);
}

JournalState Run::ReadJournal() { return engine::ReadJournal(fs_, JournalPath(), patch_.digest); }

Status Run::WriteJournal() {
  // The staged files first: the journal must never name files a power cut could lose.
  FsError e = fs_.SyncFolder(staging_);
  if (e == FsError::kOk) e = engine::WriteJournal(fs_, JournalPath(), patch_.digest);
  if (e == FsError::kOk) e = fs_.SyncFolder(staging_);
  if (e != FsError::kOk) return Fail(StatusForWrite(e), "cannot write the journal " + JournalPath() + ": " + FsErrorName(e));
  return Status::kOk;
}

}  // namespace

const char* FileStateName(FileState state) {
  switch (state) {
    case FileState::kReady: return "ok";
    case FileState::kAlreadyUpdated: return "already updated";
    case FileState::kMissing: return "missing";
    case FileState::kModified: return "modified";
    case FileState::kBlocked: return "blocked";
    case FileState::kUnused: return "not used";
  }
  return "?";
}

Status ApplyPatch(FileSystem& fs, const ApplyOptions& options, Progress& progress) {
  try {
    OpenedPatch patch;
    std::string why;
    progress.Message(MessageKind::kInfo, "opening patch " + options.patchPath);
    Status s = OpenPatch(fs, options.patchPath, &patch, &why);
    if (s != Status::kOk) {
      progress.Message(MessageKind::kError, why);
      return s;
    }
    const std::string staging =
        options.stagingFolder.empty() ? fs.Join(options.clientFolder, ".ixopatch-staging") : options.stagingFolder;
    Run run(fs, options.clientFolder, staging, patch, progress, options.parallelFrom);
    const JournalState journal = run.ReadJournal();
    if (journal == JournalState::kOtherPatch) {
      progress.Message(MessageKind::kError, "an interrupted run of another patch left its journal in " + staging +
                                                "; run that patch again to finish it first");
      return Status::kOldFileMismatch;
    }
    if (journal == JournalState::kThisPatch) {
      progress.Message(MessageKind::kInfo, "finishing an interrupted run of this patch");
    }
    s = run.Plan(false);
    if (s != Status::kOk) return s;
    size_t pending = 0, done = 0;
    for (const Entry& e : run.entries()) {
      if (e.state != FileState::kUnused) (e.state == FileState::kReady ? pending : done)++;
    }
    if (pending == 0) {
      s = run.VerifyContent();
      if (s != Status::kOk) return s;
      if (journal == JournalState::kThisPatch) {
        run.RemoveJournal();
        run.DiscardStaged();
      }
      progress.Message(MessageKind::kSummary, "nothing to do: the folder is already up to date");
      return Status::kOk;
    }
    s = run.Checks();
    if (s == Status::kOk) s = run.Stage();
    if (s == Status::kOk) s = run.VerifyContent();
    if (s != Status::kOk) {
      // Nothing in the client folder has changed yet (or, when finishing an interrupted
      // run, the journal stays for the next attempt).
      if (journal != JournalState::kThisPatch) run.DiscardStaged();
      return s;
    }
    if (journal != JournalState::kThisPatch) {
      s = run.WriteJournal();
      if (s != Status::kOk) {
        run.DiscardStaged();
        return s;
      }
    }
    s = run.Commit();
    if (s == Status::kOk) s = run.SyncTouched();
    if (s != Status::kOk) {
      progress.Message(MessageKind::kError, "the patch is half applied; run it again to finish");
      return s;
    }
    run.RemoveJournal();
    run.DiscardStaged();
    progress.Message(MessageKind::kSummary, "patch applied: " + std::to_string(pending) + " changes, " +
                                                std::to_string(done) + " already up to date");
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    progress.Message(MessageKind::kError, "out of memory");
    return Status::kOutOfMemory;
  }
}

Status CheckPatch(FileSystem& fs, const std::string& clientFolder, const std::string& patchPath,
                  std::vector<PatchRecord>* records, std::vector<FileState>* states, Progress& progress,
                  std::vector<bool>* repairs) {
  try {
    OpenedPatch patch;
    std::string why;
    Status s = OpenPatch(fs, patchPath, &patch, &why);
    if (s != Status::kOk) {
      progress.Message(MessageKind::kError, why);
      return s;
    }
    Run run(fs, clientFolder, fs.Join(clientFolder, ".ixopatch-staging"), patch, progress);
    s = run.Plan(true);
    const Status confirmed = run.ConfirmSources();
    if (s == Status::kOk) s = confirmed;
    states->clear();
    for (const Entry& e : run.entries()) states->push_back(e.state);
    if (repairs) {
      repairs->clear();
      for (const Entry& e : run.entries()) repairs->push_back(e.repair);
    }
    *records = patch.records;
    return s;
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
}

}  // namespace ixo::engine
