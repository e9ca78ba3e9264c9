// Every file-system operation of apply goes through this interface: a POSIX one for the
// native tools, a Win32 one for the DLL, and an in-memory one that lets tests fail or
// "crash" at any operation and lose writes that were never flushed.
//
// Paths are full UTF-8 paths in the file system's own form (the Win32 one converts them to
// UTF-16 at its calls); Join turns a folder and a client-relative path ('\' separators)
// into one. Functions return an FsError and touch their outputs only on kOk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ixo::engine {

enum class FsError {
  kOk = 0,
  kNotFound,      // the file, or a folder on its path, does not exist
  kAccessDenied,  // read-only, permissions
  kInUse,         // another process holds it (a sharing violation)
  kDiskFull,
  kIsFolder,      // a folder stands where a file was expected
  kNotFolder,     // a file stands where a folder was expected
  kNotEmpty,      // RemoveFolder on a folder that still has entries
  kOtherVolume,   // a rename between two volumes (EXDEV, ERROR_NOT_SAME_DEVICE)
  kNoMemory,
  kIoError,
};

const char* FsErrorName(FsError e);

struct FileInfo {
  bool isFolder = false;
  bool readOnly = false;
  uint64_t size = 0;
};

// Which volume holds a file or folder. A rename works only between paths whose VolumeIds
// are equal.
struct VolumeId {
  uint64_t device = 0;     // POSIX: st_dev; Win32: the volume serial number
  uint64_t mount = 0;      // Linux: the mount's id (a rename fails between two mounts of one
                           // device); 0 where the platform has none
  std::string fileSystem;  // Win32: the file system's name ("NTFS"); empty elsewhere
  bool operator==(const VolumeId& o) const {
    return device == o.device && mount == o.mount && fileSystem == o.fileSystem;
  }
  bool operator!=(const VolumeId& o) const { return !(*this == o); }
};

class InputFile {
 public:
  virtual ~InputFile() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly n bytes at offset; a short read is an error.
  virtual FsError ReadAt(uint64_t offset, void* dst, size_t n) = 0;
};

class OutputFile {
 public:
  virtual ~OutputFile() = default;  // closes without flushing
  virtual FsError Write(const void* data, size_t n) = 0;
  // Makes everything written so far durable: at once (FlushFileBuffers, fsync), or, where
  // the file system batches it, by the next SyncFolder on the same volume. Callers flush,
  // then sync the folder, before they rely on the file.
  virtual FsError Flush() = 0;
  virtual FsError Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual std::string Join(const std::string& folder, const std::string& clientPath) const = 0;

  // kNotFound when nothing exists at path.
  virtual FsError Stat(const std::string& path, FileInfo* info) = 0;
  virtual FsError OpenRead(const std::string& path, std::unique_ptr<InputFile>* file) = 0;
  // Creates or truncates a file for writing.
  virtual FsError Create(const std::string& path, std::unique_ptr<OutputFile>* file) = 0;
  // Opens an existing file without changing it, and closes it again: tells whether a later
  // replace or remove would be refused because another program holds the file (kInUse) or
  // it may not be written (kAccessDenied). The read-only attribute alone does not count:
  // apply clears it itself before it replaces or removes the file.
  virtual FsError ProbeWritable(const std::string& path) = 0;
  // Renames from onto to, replacing a file there. Durable only after SyncFolder on both
  // folders (at once on Win32, which writes renames through).
  virtual FsError Replace(const std::string& from, const std::string& to) = 0;
  virtual FsError Remove(const std::string& path) = 0;
  virtual FsError MakeFolder(const std::string& path) = 0;  // kOk if the folder already exists
  virtual FsError RemoveFolder(const std::string& path) = 0;
  // The names of a folder's entries, files and folders, without "." and "..".
  virtual FsError ListFolder(const std::string& path, std::vector<std::string>* names) = 0;
  virtual FsError SetReadOnly(const std::string& path, bool readOnly) = 0;
  // The volume of an existing file or folder, as the file system resolves the path: a
  // folder that is a mount point, or a junction to another drive, is on the volume it leads to.
  virtual FsError VolumeOf(const std::string& path, VolumeId* volume) = 0;
  // Makes the folder's entries durable (the files created, renamed or removed in it), and
  // any flushes that were deferred.
  virtual FsError SyncFolder(const std::string& folder) = 0;
  virtual FsError FreeSpace(const std::string& folder, uint64_t* bytes) = 0;

  // Gives the file at `path` a second name `keep` on the same volume, so that a later
  // Replace or Remove of `path` frees none of its blocks: those are freed when `keep` goes,
  // after the commit (see RemoveKept). Where freeing is cheap, or names cannot be shared,
  // the file system declines (the default) and the commit frees as it goes.
  virtual bool Keep(const std::string& path, const std::string& keep) {
    (void)path, (void)keep;
    return false;
  }
  // Removes files that Keep named, in any order, errors ignored.
  virtual void RemoveKept(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) Remove(p);
  }
};

// The native file system of the build: POSIX, or Win32 in the Windows build.
std::unique_ptr<FileSystem> MakeNativeFileSystem();

}  // namespace ixo::engine
