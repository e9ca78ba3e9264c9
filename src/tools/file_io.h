// Native file access for the tools: a ByteSource over a file, and a writer that leaves
// no partial output behind (it writes a temporary file beside the target and renames it
// into place only on Commit).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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
  std::string tempPath_;
  std::FILE* file_ = nullptr;
  std::string error_;
};

// A client folder's build number, from the "build=" line of its boot.ini (the first
// kBootIniReadSize bytes); 0 when there is none.
int32_t ReadClientBuild(const std::string& clientDir);

}  // namespace ixo::tools
