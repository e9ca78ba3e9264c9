/*
 * Gives the tools native file access: FileSource serves bounded random reads from an opened file,
 * and AtomicFileWriter sends output either straight to a stream (standard output, a device, a
 * pipe) or to a "<path>.partial" file beside the target, which Commit syncs, closes and renames
 * over the target. ClassifyOutput is the shared decision point: the writer's constructor, Commit
 * and CheckOutputs each ask it what stands at a path at that moment. The writer passes its
 * temporary path to RegisterTemporary before opening it and to ForgetTemporary once the writer is
 * done with it. CheckOutputs and InsideFolderProblem let a command reject unwritable or misplaced
 * outputs before any long work starts.
 */
#include "file_io.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli_support.h"
#include "boot_ini.h"
#include "format/client_path.h"
#include "native_file.h"

namespace ixo::tools {

using engine::OpenFile;

// At most kBootIniReadSize bytes are read, and ParseClientBuild gets only the n bytes actually
// read, so a shorter file is never parsed past its end; a missing boot.ini gives 0 without
// parsing.
int32_t ReadClientBuild(const std::string& clientDir) {
  std::FILE* f = OpenFile(clientDir + "/boot.ini", "rb");
  if (!f) return 0;
  char data[kBootIniReadSize];
  const size_t n = std::fread(data, 1, sizeof data, f);
  std::fclose(f);
  return ParseClientBuild(data, n);
}

FileSource::FileSource(const std::string& path) {
  file_ = OpenFile(path, "rb");
  if (!file_) {
    error_ = std::strerror(errno);
    return;
  }
  // SeekFileEnd reports the length through size_, which ReadAt then bounds every read by; on
  // failure the file is closed so ok() turns false and error_ keeps the reason.
  if (!engine::SeekFileEnd(file_, &size_)) {
    error_ = std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
  }
}

FileSource::~FileSource() {
  if (file_) std::fclose(file_);
}

bool FileSource::ReadAt(uint64_t offset, void* dst, size_t n) {
  // The bounds are tested as offset > size_ and then n > size_ - offset, so offset + n is never
  // formed and cannot wrap: with size 100 and offset 90, n = 20 exceeds the 10 left and is
  // refused.
  if (!file_ || offset > size_ || n > size_ - offset) return false;
  if (!engine::SeekFile(file_, offset)) return false;
  // A short read counts as failure: all n bytes must arrive.
  return std::fread(dst, 1, n, file_) == n;
}

std::string ErrnoText() { return std::strerror(errno); }

OutputKind ClassifyOutput(const std::string& path) {
  if (path == "-") return OutputKind::kStream;
  switch (engine::KindOfPath(path)) {
    case engine::PathKind::kMissing: return OutputKind::kMissing;
    case engine::PathKind::kFolder: return OutputKind::kFolder;
    case engine::PathKind::kFile: return OutputKind::kRegular;
    case engine::PathKind::kOther: break;
  }
  // kOther falls through to a stream, so such a path is written directly and never renamed over.
  return OutputKind::kStream;
}

// "-" becomes stdout in binary mode, any other stream is opened directly, a folder only sets
// error_, and a missing or regular path gets the temporary "<path>.partial".
AtomicFileWriter::AtomicFileWriter(const std::string& path) : path_(path) {
  switch (ClassifyOutput(path)) {
    case OutputKind::kStream:
      if (path == "-") {
        file_ = stdout;
        isStdout_ = true;
        engine::SetBinaryMode(stdout);
      } else {
        file_ = OpenFile(path, "wb");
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
  file_ = OpenFile(tempPath_, "wb");
  if (!file_) {
    error_ = tempPath_ + ": " + ErrnoText();
    // The temporary file was never created, so its registration is withdrawn at once.
    ForgetTemporary(tempPath_);
  }
}

// Commit always sets file_ to null, so only a writer that was never committed still closes and
// deletes its temporary file here; stdout is never closed.
AtomicFileWriter::~AtomicFileWriter() {
  if (file_ && !isStdout_) {
    std::fclose(file_);
    if (!tempPath_.empty()) engine::RemoveFile(tempPath_);
  }
  if (!tempPath_.empty()) ForgetTemporary(tempPath_);
}

bool AtomicFileWriter::Fail(const std::string& what) {
  // Only the first error is kept, so a later failure cannot hide the cause; errno is read now, so
  // Fail must follow the failing call directly.
  if (error_.empty()) error_ = what + ": " + std::strerror(errno);
  return false;
}

bool AtomicFileWriter::Write(const void* data, size_t n) {
  if (!file_) return false;
  // The message names the temporary file when there is one, because that is where the bytes were
  // going.
  if (n && std::fwrite(data, 1, n, file_) != n) return Fail("write " + (tempPath_.empty() ? path_ : tempPath_));
  return true;
}

bool AtomicFileWriter::WriteZeros(uint64_t n) {
  static const unsigned char zeros[65536] = {};
  while (n > 0) {
    // Each pass writes at most 65536 bytes: n = 150000 goes out as 65536, 65536 and 18928.
    const size_t chunk = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
    if (!Write(zeros, chunk)) return false;
    n -= chunk;
  }
  return true;
}

bool AtomicFileWriter::CopyFrom(const std::string& path) {
  std::FILE* in = OpenFile(path, "rb");
  if (!in) return Fail("open " + path);
  std::vector<unsigned char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    // Bytes read before an error or end of file are still written; only then does a short read end
    // the loop.
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0 && !Write(buffer.data(), n)) {
      ok = false;
      break;
    }
    if (n < buffer.size()) {
      // A short read is either end of file or a read error; ferror tells them apart, and only the
      // error makes the copy fail.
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
    // A close failure is reported only when the flush succeeded; otherwise the flush failure below
    // is the one recorded.
    if (!isStdout_ && std::fclose(file_) != 0 && flushed) {
      file_ = nullptr;
      return Fail("close " + path_);
    }
    file_ = nullptr;
    // True when the flush worked; otherwise Fail records the write error and yields false.
    return flushed || Fail("write " + path_);
  }
  // The data is synced before the close and the rename, so the target never names a file whose
  // bytes are not yet on disk.
  const bool flushed = engine::SyncFile(file_);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    Fail("write " + tempPath_);
    engine::RemoveFile(tempPath_);
    return false;
  }
  // Only a regular file (or nothing) may be renamed over: a device or folder that appeared
  // at the path meanwhile stays as it is.
  const OutputKind now = ClassifyOutput(path_);
  if (now != OutputKind::kMissing && now != OutputKind::kRegular) {
    error_ = path_ + " is no longer a regular file; nothing written";
    engine::RemoveFile(tempPath_);
    return false;
  }
  // On any failure from here on the temporary file is deleted, leaving the target untouched.
  if (!engine::RenameFile(tempPath_, path_)) {
    Fail("rename " + tempPath_ + " to " + path_);
    engine::RemoveFile(tempPath_);
    return false;
  }
  return true;
}

namespace {

// weakly_canonical resolves links, "." and ".." for the part of the path that exists and keeps the
// rest as written; on error the path is compared as given.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(engine::PathFromUtf8(path), ec);
  return ec ? path : engine::PathToUtf8(p);
}

// '/' everywhere, and '\\' on Windows.
bool IsSeparator(char c) { return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator); }

// The form in which two paths compare: on Windows, whose names ignore case, the key that
// Windows' own comparison gives ("C:\Builds\1031" and "c:\BUILDS\1031" are one folder).
std::string Comparable(const std::string& path) {
#ifdef _WIN32
  return engine::FoldCase(Canonical(path));
#else
  return Canonical(path);
#endif
}

bool Inside(const std::string& path, const std::string& folder) {
  const std::string f = Comparable(folder);
  const std::string p = Comparable(path);
  // The character after the prefix must be a separator: for folder "/a/b", "/a/b/x" is inside but
  // "/a/bc/x" is not, and "/a/b" itself is not, since p must be longer than f.
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && IsSeparator(p[f.size()]);
}

}  // namespace

// Returns the message for the first folder that contains path, or "" when none does, including
// when folders is empty.
std::string InsideFolderProblem(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (Inside(path, folder)) return path + " lies inside the build folder " + folder + "; write outputs elsewhere";
  }
  return "";
}

// The order of the checks picks the exit code: a folder at the path, then an output inside an
// input folder (checked before the existing-file test, so --force cannot pass it), then an
// existing file without force, then the parent folder. Streams skip every check, and an empty list
// returns "" with code untouched.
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
    // A bare name such as "out.rtp" has an empty parent, which stands for the current folder.
    std::string parent = engine::PathToUtf8(engine::PathFromUtf8(path).parent_path());
    if (parent.empty()) parent = ".";
    if (engine::KindOfPath(parent) != engine::PathKind::kFolder) {
      *code = kExitCannotWrite;
      return "cannot write " + path + ": its folder " + parent + " does not exist";
    }
    if (!engine::FolderWritable(parent)) {
      *code = kExitCannotWrite;
      return "cannot write " + path + ": " + ErrnoText();
    }
  }
  return "";
}

}  // namespace ixo::tools
