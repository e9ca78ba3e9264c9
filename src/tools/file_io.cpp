#include "file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli_support.h"
#include "boot_ini.h"

namespace ixo::tools {

int32_t ReadClientBuild(const std::string& clientDir) {
  std::FILE* f = std::fopen((clientDir + "/boot.ini").c_str(), "rb");
  if (!f) return 0;
  char data[kBootIniReadSize];
  const size_t n = std::fread(data, 1, sizeof data, f);
  std::fclose(f);
  return ParseClientBuild(data, n);
}

FileSource::FileSource(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    error_ = std::strerror(errno);
    return;
  }
  if (fseeko(file_, 0, SEEK_END) != 0) {
    error_ = std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    return;
  }
  size_ = static_cast<uint64_t>(ftello(file_));
}

FileSource::~FileSource() {
  if (file_) std::fclose(file_);
}

bool FileSource::ReadAt(uint64_t offset, void* dst, size_t n) {
  if (!file_ || offset > size_ || n > size_ - offset) return false;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(dst, 1, n, file_) == n;
}

std::string ErrnoText() { return std::strerror(errno); }

OutputKind ClassifyOutput(const std::string& path) {
  if (path == "-") return OutputKind::kStream;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return OutputKind::kMissing;
  if (S_ISDIR(st.st_mode)) return OutputKind::kFolder;
  if (S_ISREG(st.st_mode)) return OutputKind::kRegular;
  return OutputKind::kStream;
}

AtomicFileWriter::AtomicFileWriter(const std::string& path) : path_(path) {
  switch (ClassifyOutput(path)) {
    case OutputKind::kStream:
      if (path == "-") {
        file_ = stdout;
        isStdout_ = true;
      } else {
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) error_ = path + ": " + ErrnoText();
      }
      return;
    case OutputKind::kFolder:
      error_ = path + " is a folder";
      return;
    default: break;
  }
  tempPath_ = path + ".partial";
  RegisterTemporary(tempPath_);
  file_ = std::fopen(tempPath_.c_str(), "wb");
  if (!file_) {
    error_ = tempPath_ + ": " + ErrnoText();
    ForgetTemporary(tempPath_);
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (file_ && !isStdout_) {
    std::fclose(file_);
    if (!tempPath_.empty()) std::remove(tempPath_.c_str());
  }
  if (!tempPath_.empty()) ForgetTemporary(tempPath_);
}

bool AtomicFileWriter::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + ": " + std::strerror(errno);
  return false;
}

bool AtomicFileWriter::Write(const void* data, size_t n) {
  if (!file_) return false;
  if (n && std::fwrite(data, 1, n, file_) != n) return Fail("write " + (tempPath_.empty() ? path_ : tempPath_));
  return true;
}

bool AtomicFileWriter::WriteZeros(uint64_t n) {
  static const unsigned char zeros[65536] = {};
  while (n > 0) {
    const size_t chunk = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
    if (!Write(zeros, chunk)) return false;
    n -= chunk;
  }
  return true;
}

bool AtomicFileWriter::CopyFrom(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return Fail("open " + path);
  std::vector<unsigned char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0 && !Write(buffer.data(), n)) {
      ok = false;
      break;
    }
    if (n < buffer.size()) {
      if (std::ferror(in)) ok = Fail("read " + path);
      break;
    }
  }
  std::fclose(in);
  return ok;
}

bool AtomicFileWriter::Commit() {
  if (!file_) return false;
  if (tempPath_.empty()) {
    // A device or a pipe: flushed, never renamed; fsync does not apply to a pipe.
    const bool flushed = std::fflush(file_) == 0;
    if (!isStdout_ && std::fclose(file_) != 0 && flushed) {
      file_ = nullptr;
      return Fail("close " + path_);
    }
    file_ = nullptr;
    return flushed || Fail("write " + path_);
  }
  const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    Fail("write " + tempPath_);
    std::remove(tempPath_.c_str());
    return false;
  }
  // Only a regular file (or nothing) may be renamed over: a device or folder that appeared
  // at the path meanwhile stays as it is.
  const OutputKind now = ClassifyOutput(path_);
  if (now != OutputKind::kMissing && now != OutputKind::kRegular) {
    error_ = path_ + " is no longer a regular file; nothing written";
    std::remove(tempPath_.c_str());
    return false;
  }
  if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    Fail("rename " + tempPath_ + " to " + path_);
    std::remove(tempPath_.c_str());
    return false;
  }
  return true;
}

namespace {

std::string Canonical(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

bool Inside(const std::string& path, const std::string& folder) {
  const std::string f = Canonical(folder);
  const std::string p = Canonical(path);
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

}  // namespace

std::string InsideFolderProblem(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (Inside(path, folder)) return path + " lies inside the build folder " + folder + "; write outputs elsewhere";
  }
  return "";
}

std::string CheckOutputs(const std::vector<std::string>& paths, bool force,
                         const std::vector<std::string>& inputFolders, int* code) {
  for (const std::string& path : paths) {
    const OutputKind kind = ClassifyOutput(path);
    if (kind == OutputKind::kStream) continue;
    if (kind == OutputKind::kFolder) {
      *code = kExitCannotWrite;
      return path + " is a folder";
    }
    const std::string inside = InsideFolderProblem(path, inputFolders);
    if (!inside.empty()) {
      *code = kExitBadInput;
      return inside;
    }
    if (kind == OutputKind::kRegular && !force) {
      *code = kExitOutputExists;
      return path + " exists already (give --force to replace it)";
    }
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) parent = ".";
    struct stat st {};
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *code = kExitCannotWrite;
      return "cannot write " + path + ": its folder " + parent.string() + " does not exist";
    }
    if (access(parent.c_str(), W_OK) != 0) {
      *code = kExitCannotWrite;
      return "cannot write " + path + ": " + ErrnoText();
    }
  }
  return "";
}

}  // namespace ixo::tools
