/*
 * Implements the FileSystem interface over an in-memory map, for tests that must fail or crash at
 * exact points. Every public operation, and every read, write, flush and close on the file objects
 * it hands out, goes through Begin(), then the *Impl body, then End(). That shared counter is what
 * FailAt, CrashBefore and CrashAfter aim at. Nodes are shared pointers keyed by case-folded path,
 * and a second map keeps each path's stored spelling for listings and snapshots. Files keep two
 * contents: `data` changes with each Write, and only Flush copies it into `durable`, which
 * LosePower restores.
 */
#include "apply/memory_file_system.h"

#include "format/client_path.h"

namespace ixo::engine {

namespace {

// Returns the empty string for a name without '/', which the callers treat as the root.
std::string Parent(const std::string& path) {
  const size_t i = path.rfind('/');
  return i == std::string::npos ? std::string() : path.substr(0, i);
}

// Holds a copy of the file's content taken at open time, so later writes or replacements of that
// path do not show through an open reader.
class MemoryInput : public InputFile {
 public:
  MemoryInput(MemoryFileSystem& fs, std::string data) : fs_(fs), data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    const FsError e = fs_.Begin();
    if (e != FsError::kOk) return e;
    // Checked as two steps so that offset + n cannot overflow: with size 10, offset 8 and n 3, 3 >
    // 10 - 8, so the read fails with kIoError and copies nothing.
    const bool inside = offset <= data_.size() && n <= data_.size() - offset;
    if (inside) data_.copy(static_cast<char*>(dst), n, static_cast<size_t>(offset));
    fs_.End();
    return inside ? FsError::kOk : FsError::kIoError;
  }

 private:
  MemoryFileSystem& fs_;
  std::string data_;
};

// Shares the Node with the map, so each Write is visible to a new OpenRead at once, before any
// Flush.
class MemoryOutput : public OutputFile {
 public:
  MemoryOutput(MemoryFileSystem& fs, std::shared_ptr<MemoryFileSystem::Node> node) : fs_(fs), node_(std::move(node)) {}
  FsError Write(const void* data, size_t n) override {
    FsError e = fs_.Begin();
    // The blanket write fault is checked only after Begin, so a failing Write still counts as an
    // operation.
    if (e == FsError::kOk) e = fs_.WriteFault();
    if (e != FsError::kOk) return e;
    node_->data.append(static_cast<const char*>(data), n);
    fs_.End();
    return FsError::kOk;
  }
  FsError Flush() override {
    FsError e = fs_.Begin();
    if (e == FsError::kOk) e = fs_.WriteFault();
    if (e != FsError::kOk) return e;
    // Only here does written content become what survives LosePower.
    node_->durable = node_->data;
    fs_.End();
    return FsError::kOk;
  }
  // Close counts as an operation and can fail or crash, but changes nothing.
  FsError Close() override {
    const FsError e = fs_.Begin();
    if (e != FsError::kOk) return e;
    fs_.End();
    return FsError::kOk;
  }

 private:
  MemoryFileSystem& fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() = default;

// Case-insensitive, like the file systems the client lives on.
std::string MemoryFileSystem::Key(const std::string& path) { return FoldCase(path); }

// Walks from the path up through its parents to the root "", returning the first volume SetVolume
// named. For example, with {"d/mnt": 2}, "d/mnt/x" misses and "d/mnt" gives 2. With no entry at
// all, including none for "", the result is 0.
uint64_t MemoryFileSystem::VolumeAt(const std::string& path) const {
  for (std::string p = path;; p = Parent(p)) {
    auto it = volumes_.find(Key(p));
    if (it != volumes_.end()) return it->second;
    if (p.empty()) return 0;
  }
}

// Creates missing parents first by recursion, stopping at the root or at any path that already has
// a node, whatever its kind.
void MemoryFileSystem::AddFolder(const std::string& path) {
  if (path.empty() || Find(path)) return;
  AddFolder(Parent(path));
  auto n = std::make_shared<Node>();
  n->folder = true;
  nodes_[Key(path)] = n;
  names_[Key(path)] = path;
}

void MemoryFileSystem::AddFile(const std::string& path, const std::string& data, bool readOnly) {
  AddFolder(Parent(path));
  auto n = std::make_shared<Node>();
  // Setup content counts as already flushed, so LosePower keeps it.
  n->data = n->durable = data;
  n->readOnly = readOnly;
  // An existing node at this path is replaced outright.
  nodes_[Key(path)] = n;
  names_[Key(path)] = path;
}

void MemoryFileSystem::SetInUse(const std::string& path, bool inUse) {
  if (auto n = Find(path)) n->inUse = inUse;
}

std::map<std::string, std::string> MemoryFileSystem::Snapshot(const std::string& root) const {
  std::map<std::string, std::string> out;
  // The trailing '/' excludes the root itself and siblings such as "rootx". Each relative name is
  // cut from the stored spelling: root "A" and stored "A/B.txt" give "B.txt".
  const std::string prefix = Key(root) + "/";
  for (const auto& [key, node] : nodes_) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rel = names_.at(key).substr(prefix.size());
    if (node->folder) out[rel + "/"] = "";
    else out[rel] = (node->readOnly ? "[ro]" : "") + node->data;
  }
  return out;
}

bool MemoryFileSystem::IsReadOnly(const std::string& path) const {
  auto n = Find(path);
  return n && n->readOnly;
}

void MemoryFileSystem::ClearFaults() {
  // A zero trigger never fires, because Begin has always counted at least 1 when it compares. The
  // operation count itself is not reset.
  failAt_ = crashBefore_ = crashAfter_ = 0;
  failWrites_ = FsError::kOk;
}

void MemoryFileSystem::LosePower() {
  // Only file contents revert; folders, renames, removals and attributes stay as they are.
  for (auto& [key, node] : nodes_) node->data = node->durable;
}

FsError MemoryFileSystem::Begin() {
  // Counts before comparing, so the first operation is number 1. A crash-before at the same number
  // wins over a fail-at.
  ++operations_;
  if (operations_ == crashBefore_) throw SimulatedCrash{operations_};
  if (operations_ == failAt_) return failWith_;
  return FsError::kOk;
}

void MemoryFileSystem::End() {
  // Throws after the operation's effect is already applied, as a crash just after a completed call
  // would.
  if (operations_ == crashAfter_) throw SimulatedCrash{operations_};
}

std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::Find(const std::string& path) const {
  auto it = nodes_.find(Key(path));
  return it == nodes_.end() ? nullptr : it->second;
}

bool MemoryFileSystem::ParentIsFolder(const std::string& path) const {
  // The root always counts as an existing folder.
  const std::string p = Parent(path);
  if (p.empty()) return true;
  auto n = Find(p);
  return n && n->folder;
}

std::string MemoryFileSystem::Join(const std::string& folder, const std::string& clientPath) const {
  std::string rel = clientPath;
  // Backslashes in a client path become '/', the only separator this file system knows.
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return folder.empty() ? rel : folder + "/" + rel;
}

FsError MemoryFileSystem::StatImpl(const std::string& path, FileInfo* info) {
  auto n = Find(path);
  if (!n) return FsError::kNotFound;
  info->isFolder = n->folder;
  info->readOnly = n->readOnly;
  // Folders report size 0.
  info->size = n->folder ? 0 : n->data.size();
  return FsError::kOk;
}

FsError MemoryFileSystem::Stat(const std::string& path, FileInfo* info) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = StatImpl(path, info);
  End();
  return e;
}

FsError MemoryFileSystem::OpenReadImpl(const std::string& path, std::unique_ptr<InputFile>* file) {
  auto n = Find(path);
  if (!n) return FsError::kNotFound;
  if (n->folder) return FsError::kIsFolder;
  // The reader gets the content as it is now, not the durable copy.
  file->reset(new MemoryInput(*this, n->data));
  return FsError::kOk;
}

FsError MemoryFileSystem::OpenRead(const std::string& path, std::unique_ptr<InputFile>* file) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = OpenReadImpl(path, file);
  End();
  return e;
}

FsError MemoryFileSystem::CreateImpl(const std::string& path, std::unique_ptr<OutputFile>* file) {
  if (!ParentIsFolder(path)) return FsError::kNotFound;
  auto n = Find(path);
  if (n && n->folder) return FsError::kIsFolder;
  // When a node is both in use and read-only, kInUse is reported.
  if (n && (n->readOnly || n->inUse)) return n->inUse ? FsError::kInUse : FsError::kAccessDenied;
  // Truncation is done by installing a fresh, empty Node. Readers already open keep their copy,
  // and an earlier writer keeps the old, now detached Node. With an empty durable content, a power
  // loss before Flush leaves an empty file.
  n = std::make_shared<Node>();
  nodes_[Key(path)] = n;
  names_[Key(path)] = path;
  file->reset(new MemoryOutput(*this, n));
  return FsError::kOk;
}

FsError MemoryFileSystem::Create(const std::string& path, std::unique_ptr<OutputFile>* file) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = CreateImpl(path, file);
  End();
  return e;
}

FsError MemoryFileSystem::ProbeWritableImpl(const std::string& path) {
  auto n = Find(path);
  if (!n) return FsError::kNotFound;
  if (n->folder) return FsError::kIsFolder;
  if (n->inUse) return FsError::kInUse;
  return FsError::kOk;  // the read-only attribute alone does not count: apply clears it
}

FsError MemoryFileSystem::ProbeWritable(const std::string& path) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = ProbeWritableImpl(path);
  End();
  return e;
}

FsError MemoryFileSystem::ReplaceImpl(const std::string& from, const std::string& to) {
  auto src = Find(from);
  // A folder source is reported as kNotFound.
  if (!src || src->folder) return FsError::kNotFound;
  if (!ParentIsFolder(to)) return FsError::kNotFound;
  auto dst = Find(to);
  if (dst && dst->folder) return FsError::kIsFolder;
  if (dst && (dst->readOnly || dst->inUse)) return dst->inUse ? FsError::kInUse : FsError::kAccessDenied;
  if (src->inUse) return FsError::kInUse;
  // Compares the source with the destination's parent, since the destination itself may not exist
  // yet.
  if (VolumeAt(from) != VolumeAt(Parent(to))) return FsError::kOtherVolume;
  nodes_.erase(Key(from));
  names_.erase(Key(from));
  // The same Node moves, so both its current and its durable content go with it.
  nodes_[Key(to)] = src;
  names_[Key(to)] = to;
  return FsError::kOk;
}

FsError MemoryFileSystem::Replace(const std::string& from, const std::string& to) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = ReplaceImpl(from, to);
  End();
  return e;
}

FsError MemoryFileSystem::RemoveImpl(const std::string& path) {
  auto n = Find(path);
  if (!n) return FsError::kNotFound;
  if (n->folder) return FsError::kIsFolder;
  if (n->inUse) return FsError::kInUse;
  // Unlike ProbeWritable, the read-only attribute does block removal.
  if (n->readOnly) return FsError::kAccessDenied;
  nodes_.erase(Key(path));
  names_.erase(Key(path));
  return FsError::kOk;
}

FsError MemoryFileSystem::Remove(const std::string& path) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = RemoveImpl(path);
  End();
  return e;
}

FsError MemoryFileSystem::MakeFolderImpl(const std::string& path) {
  auto n = Find(path);
  // An existing folder counts as success; parents are not created, unlike AddFolder.
  if (n) {
    if (!n->folder) return FsError::kNotFolder;
  } else {
    if (!ParentIsFolder(path)) return FsError::kNotFound;
    n = std::make_shared<Node>();
    n->folder = true;
    nodes_[Key(path)] = n;
    names_[Key(path)] = path;
  }
  return FsError::kOk;
}

FsError MemoryFileSystem::MakeFolder(const std::string& path) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = MakeFolderImpl(path);
  End();
  return e;
}

FsError MemoryFileSystem::RemoveFolderImpl(const std::string& path) {
  auto n = Find(path);
  if (!n) return FsError::kNotFound;
  if (!n->folder) return FsError::kNotFolder;
  const std::string prefix = Key(path) + "/";
  // Because keys are sorted, the first key at or after "path/" starts with that prefix exactly
  // when the folder has any descendant.
  auto it = nodes_.lower_bound(prefix);
  if (it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0) return FsError::kNotEmpty;
  nodes_.erase(Key(path));
  names_.erase(Key(path));
  return FsError::kOk;
}

FsError MemoryFileSystem::RemoveFolder(const std::string& path) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = RemoveFolderImpl(path);
  End();
  return e;
}

FsError MemoryFileSystem::ListFolderImpl(const std::string& path, std::vector<std::string>* names) {
  auto n = Find(path);
  if (!n) return FsError::kNotFound;
  if (!n->folder) return FsError::kNotFolder;
  const std::string prefix = Key(path) + "/";
  std::vector<std::string> list;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    // Keeps only direct children, which have no further '/' after the prefix. Names come back in
    // stored spelling, ordered by folded key.
    if (it->first.find('/', prefix.size()) == std::string::npos) list.push_back(names_.at(it->first).substr(prefix.size()));
  }
  *names = std::move(list);
  return FsError::kOk;
}

FsError MemoryFileSystem::ListFolder(const std::string& path, std::vector<std::string>* names) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = ListFolderImpl(path, names);
  End();
  return e;
}

FsError MemoryFileSystem::SetReadOnlyImpl(const std::string& path, bool readOnly) {
  auto n = Find(path);
  if (!n) return FsError::kNotFound;
  // Works on folders as well as files.
  n->readOnly = readOnly;
  return FsError::kOk;
}

FsError MemoryFileSystem::SetReadOnly(const std::string& path, bool readOnly) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = SetReadOnlyImpl(path, readOnly);
  End();
  return e;
}

FsError MemoryFileSystem::VolumeOf(const std::string& path, VolumeId* volume) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  if (Find(path)) {
    VolumeId id;
    // Only the device field is filled in, from VolumeAt.
    id.device = VolumeAt(path);
    *volume = id;
  } else {
    e = FsError::kNotFound;
  }
  End();
  return e;
}

// The path is ignored; every folder reports the one value set by SetFreeSpace, which starts at
// 2^40 bytes.
FsError MemoryFileSystem::FreeSpaceImpl(const std::string&, uint64_t* bytes) {
  *bytes = freeSpace_;
  return FsError::kOk;
}

FsError MemoryFileSystem::FreeSpace(const std::string& folder, uint64_t* bytes) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  e = FreeSpaceImpl(folder, bytes);
  End();
  return e;
}

}  // namespace ixo::engine

namespace ixo::engine {

FsError MemoryFileSystem::SyncFolder(const std::string& folder) {
  FsError e = Begin();
  if (e != FsError::kOk) return e;
  // Checks only that the folder exists; nothing else changes, since folder changes already count
  // as durable.
  if (!Find(folder)) e = FsError::kNotFound;
  End();
  return e;
}

}  // namespace ixo::engine
