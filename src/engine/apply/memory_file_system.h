// An in-memory file system for tests: '/'-separated paths, folders and files with a
// read-only attribute. It counts operations and can make the k-th one fail with a chosen
// error, or "crash" (throw SimulatedCrash) just before or just after it. LosePower()
// reverts every file to what was last flushed, as a power cut would. Folder changes,
// renames and removals count as durable once they return (the strict reading of
// MOVEFILE_WRITE_THROUGH); SyncFolder only counts as an operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "apply/file_system.h"

namespace ixo::engine {

struct SimulatedCrash {
  uint64_t operation = 0;
};

class MemoryFileSystem : public FileSystem {
 public:
  struct Node {
    bool folder = false;
    bool readOnly = false;
    bool inUse = false;     // another process holds it: writes, renames and removal fail
    std::string data;       // what a reader sees now
    std::string durable;    // what survives a power cut
  };

  MemoryFileSystem();

  // Setup and inspection (not counted as operations). Parents are created as needed.
  void AddFolder(const std::string& path);
  void AddFile(const std::string& path, const std::string& data, bool readOnly = false);
  void SetInUse(const std::string& path, bool inUse);
  // Every node under `root` by its path relative to root; folders end in '/'.
  std::map<std::string, std::string> Snapshot(const std::string& root) const;
  bool IsReadOnly(const std::string& path) const;
  // Puts `folder` and everything below it on volume `volume` (every node starts on volume 0),
  // as a mount point or a junction to another drive would: a rename between two volumes
  // fails with kOtherVolume.
  void SetVolume(const std::string& folder, uint64_t volume) { volumes_[Key(folder)] = volume; }

  // Fault injection. Operations are counted from 1 across every call below.
  uint64_t operations() const { return operations_; }
  void FailAt(uint64_t operation, FsError error) { failAt_ = operation, failWith_ = error; }
  void FailWritesWith(FsError error) { failWrites_ = error; }  // every Write and Flush
  void CrashBefore(uint64_t operation) { crashBefore_ = operation; }
  void CrashAfter(uint64_t operation) { crashAfter_ = operation; }
  void ClearFaults();
  void LosePower();
  void SetFreeSpace(uint64_t bytes) { freeSpace_ = bytes; }

  std::string Join(const std::string& folder, const std::string& clientPath) const override;
  FsError Stat(const std::string& path, FileInfo* info) override;
  FsError OpenRead(const std::string& path, std::unique_ptr<InputFile>* file) override;
  FsError Create(const std::string& path, std::unique_ptr<OutputFile>* file) override;
  FsError ProbeWritable(const std::string& path) override;
  FsError Replace(const std::string& from, const std::string& to) override;
  FsError Remove(const std::string& path) override;
  FsError MakeFolder(const std::string& path) override;
  FsError RemoveFolder(const std::string& path) override;
  FsError ListFolder(const std::string& path, std::vector<std::string>* names) override;
  FsError SetReadOnly(const std::string& path, bool readOnly) override;
  FsError VolumeOf(const std::string& path, VolumeId* volume) override;
  FsError FreeSpace(const std::string& folder, uint64_t* bytes) override;
  FsError SyncFolder(const std::string& folder) override;

  // Called by the file objects too.
  FsError Begin();  // counts one operation; the injected fault if it is due
  void End();       // crash-after check, whatever the operation's outcome
  FsError WriteFault() const { return failWrites_; }

 private:
  // The operations proper; the public ones count them and inject the faults around them.
  FsError StatImpl(const std::string& path, FileInfo* info);
  FsError OpenReadImpl(const std::string& path, std::unique_ptr<InputFile>* file);
  FsError CreateImpl(const std::string& path, std::unique_ptr<OutputFile>* file);
  FsError ProbeWritableImpl(const std::string& path);
  FsError ReplaceImpl(const std::string& from, const std::string& to);
  FsError RemoveImpl(const std::string& path);
  FsError MakeFolderImpl(const std::string& path);
  FsError RemoveFolderImpl(const std::string& path);
  FsError ListFolderImpl(const std::string& path, std::vector<std::string>* names);
  FsError SetReadOnlyImpl(const std::string& path, bool readOnly);
  FsError FreeSpaceImpl(const std::string& folder, uint64_t* bytes);

  static std::string Key(const std::string& path);
  // The volume of the path's nearest folder (itself included) that SetVolume named.
  uint64_t VolumeAt(const std::string& path) const;
  std::shared_ptr<Node> Find(const std::string& path) const;
  bool ParentIsFolder(const std::string& path) const;

  std::map<std::string, std::shared_ptr<Node>> nodes_;  // keyed by folded path
  std::map<std::string, std::string> names_;            // folded path -> stored spelling
  std::map<std::string, uint64_t> volumes_;             // folded folder path -> volume
  uint64_t operations_ = 0;
  uint64_t failAt_ = 0;
  FsError failWith_ = FsError::kOk;
  FsError failWrites_ = FsError::kOk;
  uint64_t crashBefore_ = 0;
  uint64_t crashAfter_ = 0;
  uint64_t freeSpace_ = uint64_t{1} << 40;
};

}  // namespace ixo::engine
