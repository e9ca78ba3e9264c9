// native_file.h on Win32: wide calls, and errno set from the system's error code.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "apply/long_path_win.h"
#include "native_file.h"

namespace ixo::engine {

namespace {

// The errno that the C runtime would give for the same failure.
void SetErrnoFrom(DWORD error) {
  // Several system codes fold into one errno. Any code not listed becomes EIO, so a message can
  // still be formed from errno.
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

// The UTF-16 name for the wide calls: made full (GetFullPathNameW: '/' turned into '\\', "."
// and ".." resolved) and then given its extended-length form "\\?\", so that an output
// deeper than MAX_PATH can be written too. As it is when it cannot be made full.
std::wstring WideName(const std::string& path) {
  const std::wstring wide = PathFromUtf8(path).wstring();
  std::wstring full;
  // An empty path skips the conversion. When FullExtendedPath fails, the name is passed as given,
  // and the wide call reports the failure.
  return !wide.empty() && FullExtendedPath(wide, &full) ? full : wide;
}

// The HANDLE under the CRT descriptor; the FILE keeps owning it.
HANDLE HandleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
  DWORD access = 0;
  DWORD disposition = 0;
  int flags = _O_BINARY;
  // Each accepted mode picks the access rights, the disposition and the CRT flags. "wb" and "w+b"
  // create or truncate the file through CREATE_ALWAYS.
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
    // Any other mode, text or append included, is refused before anything is opened.
    errno = EINVAL;
    return nullptr;
  }
  const std::wstring wide = WideName(path);
  // FILE_SHARE_DELETE lets the file be deleted or renamed while this handle is open. The read and
  // write sharing let other handles open it as well.
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFrom(GetLastError());
    return nullptr;
  }
  // Until the descriptor takes the handle, a failure must close the handle directly.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  // Once fd exists it owns h, so _close is the only release needed.
  if (!file) _close(fd);  // closes the handle too
  return file;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  // _fseeki64 takes a signed 64-bit offset, so larger values are refused instead of turning
  // negative.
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
  // fflush only hands the buffered bytes to the system; FlushFileBuffers then writes them to the
  // disk.
  if (!FlushFileBuffers(HandleOf(file))) {
    SetErrnoFrom(GetLastError());
    return false;
  }
  return true;
}

void SetBinaryMode(std::FILE* file) { _setmode(_fileno(file), _O_BINARY); }

bool RenameFile(const std::string& from, const std::string& to) {
  // REPLACE_EXISTING gives POSIX rename's replacement of the target. WRITE_THROUGH returns only
  // once the move is on disk.
  if (MoveFileExW(WideName(from).c_str(), WideName(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  SetErrnoFrom(GetLastError());
  return false;
}

bool RemoveFile(const std::string& path) {
  if (DeleteFileW(WideName(path).c_str())) return true;
  SetErrnoFrom(GetLastError());
  return false;
}

bool CreateFolders(const std::string& path) {
  const std::wstring wide = WideName(path);
  // Every folder from the root on ("\\?\C:\", "\\?\UNC\server\share\"), made when missing.
  size_t at = 0;
  // The walk starts past the root, which cannot be created. For "\\?\UNC\server\share\a" it starts
  // after the share's backslash; for "\\?\C:\a" it starts after "C:".
  if (wide.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    at = wide.find(L'\\', 8);
    if (at != std::wstring::npos) at = wide.find(L'\\', at + 1);
  } else if (wide.compare(0, 4, L"\\\\?\\") == 0) {
    at = wide.find(L'\\', 4);
  }
  while (at != std::wstring::npos && at < wide.size()) {
    at = wide.find(L'\\', at + 1);
    const std::wstring folder = wide.substr(0, at);
    // Skips an empty prefix and any prefix ending in a backslash, as a doubled separator would
    // give.
    if (folder.empty() || folder.back() == L'\\') continue;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // An existing folder is passed by; anything else there is left for CreateDirectoryW to handle.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    // A file at that name also gives ERROR_ALREADY_EXISTS. That error is let pass here, and the
    // check below reports ENOTDIR for the last component.
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      SetErrnoFrom(GetLastError());
      return false;
    }
  }
  if (KindOfPath(path) == PathKind::kFolder) return true;
  errno = ENOTDIR;
  return false;
}

bool SizeOfFile(const std::string& path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The size arrives as two 32-bit halves, joined high then low below.
  if (!GetFileAttributesExW(WideName(path).c_str(), GetFileExInfoStandard, &data)) {
    SetErrnoFrom(GetLastError());
    return false;
  }
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

PathKind KindOfPath(const std::string& path) {
  // Opened without access, which devices and pipes allow too; a folder needs backup semantics.
  HANDLE h = CreateFileW(WideName(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFrom(GetLastError());
    // Any failure to open, a denial of access included, reads as missing, with errno set from the
    // cause.
    return PathKind::kMissing;
  }
  PathKind kind = PathKind::kOther;
  // Only disk objects have their attributes read. Devices, pipes and a failed
  // GetFileInformationByHandle all stay kOther.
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
