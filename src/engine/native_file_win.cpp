// native_file.h on Win32: wide calls, and errno set from the system's error code.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "native_file.h"

namespace ixo::engine {

namespace {

// The errno that the C runtime would give for the same failure.
void SetErrnoFrom(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: errno = EACCES; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: errno = ENOMEM; break;
    case ERROR_DIR_NOT_EMPTY: errno = ENOTEMPTY; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    default: errno = EIO; break;
  }
}

HANDLE HandleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
  DWORD access = 0;
  DWORD disposition = 0;
  int flags = _O_BINARY;
  if (std::strcmp(mode, "rb") == 0) {
    access = GENERIC_READ;
    disposition = OPEN_EXISTING;
    flags |= _O_RDONLY;
  } else if (std::strcmp(mode, "wb") == 0) {
    access = GENERIC_WRITE;
    disposition = CREATE_ALWAYS;
  } else if (std::strcmp(mode, "w+b") == 0 || std::strcmp(mode, "wb+") == 0) {
    access = GENERIC_READ | GENERIC_WRITE;
    disposition = CREATE_ALWAYS;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  const std::wstring wide = PathFromUtf8(path).wstring();
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFrom(GetLastError());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (!file) _close(fd);  // closes the handle too
  return file;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return offset <= INT64_MAX && _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool SeekFileEnd(std::FILE* file, uint64_t* size) {
  if (_fseeki64(file, 0, SEEK_END) != 0) return false;
  const __int64 end = _ftelli64(file);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

bool SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
  if (!FlushFileBuffers(HandleOf(file))) {
    SetErrnoFrom(GetLastError());
    return false;
  }
  return true;
}

void SetBinaryMode(std::FILE* file) { _setmode(_fileno(file), _O_BINARY); }

bool RenameFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(PathFromUtf8(from).wstring().c_str(), PathFromUtf8(to).wstring().c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  SetErrnoFrom(GetLastError());
  return false;
}

bool RemoveFile(const std::string& path) {
  if (DeleteFileW(PathFromUtf8(path).wstring().c_str())) return true;
  SetErrnoFrom(GetLastError());
  return false;
}

PathKind KindOfPath(const std::string& path) {
  // Opened without access, which devices and pipes allow too; a folder needs backup semantics.
  HANDLE h = CreateFileW(PathFromUtf8(path).wstring().c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFrom(GetLastError());
    return PathKind::kMissing;
  }
  PathKind kind = PathKind::kOther;
  if (GetFileType(h) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) {
      kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kFolder : PathKind::kFile;
    }
  }
  CloseHandle(h);
  return kind;
}

bool FolderWritable(const std::string& path) { return KindOfPath(path) == PathKind::kFolder; }

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace ixo::engine
