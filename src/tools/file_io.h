// Native file access for the tools: a ByteSource over a file, and a writer that leaves
// no partial output behind (it writes a temporary file beside the target and renames it
// into place only on Commit).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive_format.h"

namespace ixo::tools {

class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool ok() const { return file_ != nullptr; }
  uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }
  bool ReadAt(uint64_t offset, void* dst, size_t n) override;

 private:
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  std::string error_;
};

// Writes one output. A regular file (or a new one) is written to a temporary file beside
// it and renamed into place only on Commit, so a failed or interrupted run leaves nothing
// half-written (the temporary file also goes when SIGINT or SIGTERM stops the tool). A
// device or a pipe that exists at the path is written directly: it is never renamed over.
// "-" is standard output.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::string& path);
  ~AtomicFileWriter();  // removes the temporary file unless committed
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  bool ok() const { return file_ != nullptr; }
  const std::string& error() const { return error_; }
  bool Write(const void* data, size_t n);
  bool WriteZeros(uint64_t n);
  bool CopyFrom(const std::string& path);  // appends the whole file
  bool Commit();  // flush, fsync, rename over the target

 private:
  bool Fail(const std::string& what);

  std::string path_;
  std::string tempPath_;  // empty when writing directly
  std::FILE* file_ = nullptr;
  bool isStdout_ = false;
  std::string error_;
};

// What an output path is now.
enum class OutputKind { kMissing, kRegular, kFolder, kStream /* device, pipe, socket, "-" */ };
OutputKind ClassifyOutput(const std::string& path);

// Checks, before any long work, that each path can be written: its folder exists and is
// writable, no folder stands there, an existing regular file is replaced only with
// `force`, and no output lies inside one of `inputFolders` (it would become part of the
// next build). Returns an empty text, or the first problem (naming the path), with
// `code` set to the exit code.
std::string CheckOutputs(const std::vector<std::string>& paths, bool force,
                         const std::vector<std::string>& inputFolders, int* code);

// Whether `path` lies inside one of `folders` (through links too): a problem naming both,
// or "".
std::string InsideFolderProblem(const std::string& path, const std::vector<std::string>& folders);

// "strerror(errno)" of the last failed call, for messages.
std::string ErrnoText();
// A client folder's build number, from the "build=" line of its boot.ini (the first
// kBootIniReadSize bytes); 0 when there is none.
int32_t ReadClientBuild(const std::string& clientDir);

}  // namespace ixo::tools
