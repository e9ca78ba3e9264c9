/*
 * The POSIX side of native_file.h. Each operation maps onto a C or POSIX call that sets errno
 * itself on failure. Paths pass as their UTF-8 bytes, and binary mode needs nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "native_file.h"

namespace ixo::engine {

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SeekFile(std::FILE* file, uint64_t offset) {
  // fseeko takes an off_t, so offsets beyond 2 GiB work where off_t is 64 bits wide.
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool SeekFileEnd(std::FILE* file, uint64_t* size) {
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(file);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

bool SyncFile(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

void SetBinaryMode(std::FILE*) {}

bool RenameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool CreateFolders(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing, and its value becomes errno.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  // Checked again so that true always means a folder is there now; anything else gives ENOTDIR.
  if (KindOfPath(path) == PathKind::kFolder) return true;
  errno = ENOTDIR;
  return false;
}

bool SizeOfFile(const std::string& path, uint64_t* size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

PathKind KindOfPath(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. Any failure, a denied permission
  // included, reads as missing.
  if (stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return PathKind::kOther;
}

bool FolderWritable(const std::string& path) {
  // access judges write permission by the process's real ids.
  return KindOfPath(path) == PathKind::kFolder && access(path.c_str(), W_OK) == 0;
}

unsigned long CurrentProcessId() { return static_cast<unsigned long>(getpid()); }

}  // namespace ixo::engine
