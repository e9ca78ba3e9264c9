// The native file system on Windows. Paths arrive in UTF-8 (the engine's form) and go to the
// wide calls (CreateFileW, MoveFileExW...) in UTF-16, absolute and with the prefix "\\?\"
// ("\\?\UNC\" for a share), so that neither the ANSI code page nor MAX_PATH limits the
// names and depth of a client folder. A sharing violation is retried briefly before it is
// reported as kInUse.
#include <windows.h>

#include <string>

#include "apply/file_system.h"
#include "apply/long_path_win.h"

namespace ixo::engine {

namespace {

FsError FromWin32(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return FsError::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return FsError::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return FsError::kInUse;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FsError::kDiskFull;
    case ERROR_DIR_NOT_EMPTY: return FsError::kNotEmpty;
    case ERROR_DIRECTORY: return FsError::kNotFolder;
    case ERROR_NOT_SAME_DEVICE: return FsError::kOtherVolume;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return FsError::kNoMemory;
    default: return FsError::kIoError;
  }
}

// The UTF-16 form of a UTF-8 path for the wide calls: made full (GetFullPathNameW, which
// also takes long paths: '/' turned into '\\', "." and ".." resolved), then given its
// extended-length form. false for text that is not UTF-8.
bool WidePath(const std::string& path, std::wstring* out) {
  if (path.empty()) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), &wide[0], n);
  return FullExtendedPath(wide, out);
}

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Anti-virus scanners and indexers hold freshly written files for a moment.
template <typename Op>
FsError WithRetry(Op op) {
  for (int attempt = 0;; ++attempt) {
    if (op()) return FsError::kOk;
    const DWORD e = GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION) || attempt == 10) return FromWin32(e);
    Sleep(100);
  }
}

class WinInput : public InputFile {
 public:
  WinInput(HANDLE h, uint64_t size) : h_(h), size_(size) {}
  ~WinInput() override { CloseHandle(h_); }
  uint64_t Size() const override { return size_; }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
      OVERLAPPED ov = {};
      ov.Offset = static_cast<DWORD>(offset);
      ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
      DWORD got = 0;
      if (!ReadFile(h_, p, want, &got, &ov)) return FromWin32(GetLastError());
      if (got == 0) return FsError::kIoError;
      p += got;
      n -= got;
      offset += got;
    }
    return FsError::kOk;
  }

 private:
  HANDLE h_;
  uint64_t size_;
};

class WinOutput : public OutputFile {
 public:
  explicit WinOutput(HANDLE h) : h_(h) {}
  ~WinOutput() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  FsError Write(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
      DWORD put = 0;
      if (!WriteFile(h_, p, want, &put, nullptr)) return FromWin32(GetLastError());
      p += put;
      n -= put;
    }
    return FsError::kOk;
  }
  FsError Flush() override { return FlushFileBuffers(h_) ? FsError::kOk : FromWin32(GetLastError()); }
  FsError Close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? FsError::kOk : FromWin32(GetLastError());
  }

 private:
  HANDLE h_;
};

// A path for the wide calls; `ok` is false when the text was not UTF-8.
struct NativePath {
  explicit NativePath(const std::string& path) : ok(WidePath(path, &text)) {}
  const wchar_t* c_str() const { return text.c_str(); }
  std::wstring text;
  bool ok;
};

class WinFileSystem : public FileSystem {
 public:
  std::string Join(const std::string& folder, const std::string& clientPath) const override {
    if (folder.empty()) return clientPath;
    const char last = folder.back();
    return (last == '\\' || last == '/') ? folder + clientPath : folder + "\\" + clientPath;
  }

  FsError Stat(const std::string& path, FileInfo* info) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return FromWin32(GetLastError());
    info->isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info->readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    info->size = info->isFolder ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return FsError::kOk;
  }

  FsError OpenRead(const std::string& path, std::unique_ptr<InputFile>* file) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    HANDLE h = INVALID_HANDLE_VALUE;
    const FsError e = WithRetry([&] {
      h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS, nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    if (e != FsError::kOk) return e;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return FromWin32(err);
    }
    file->reset(new WinInput(h, static_cast<uint64_t>(size.QuadPart)));
    return FsError::kOk;
  }

  FsError Create(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    HANDLE h = INVALID_HANDLE_VALUE;
    const FsError e = WithRetry([&] {
      h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    if (e != FsError::kOk) return e;
    file->reset(new WinOutput(h));
    return FsError::kOk;
  }

  FsError ProbeWritable(const std::string& path) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    FileInfo info;
    const FsError se = Stat(path, &info);
    if (se != FsError::kOk) return se;
    if (info.isFolder) return FsError::kIsFolder;
    HANDLE h = INVALID_HANDLE_VALUE;
    const FsError e = WithRetry([&] {
      // A read-only file cannot be opened for writing, but it can be opened for deletion
      // with every sharing granted: that fails exactly when another program's handle
      // would make the rename or delete fail.
      h = info.readOnly ? CreateFileW(p.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr)
                        : CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    if (e == FsError::kOk) CloseHandle(h);
    return e;
  }

  FsError Replace(const std::string& from, const std::string& to) override {
    const NativePath f(from), t(to);
    if (!f.ok || !t.ok) return FsError::kIoError;
    return WithRetry([&] {
      return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
  }

  FsError Remove(const std::string& path) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    return WithRetry([&] { return DeleteFileW(p.c_str()) != 0; });
  }

  FsError MakeFolder(const std::string& path) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    if (CreateDirectoryW(p.c_str(), nullptr)) return FsError::kOk;
    const DWORD err = GetLastError();
    FileInfo info;
    if (err == ERROR_ALREADY_EXISTS && Stat(path, &info) == FsError::kOk) {
      return info.isFolder ? FsError::kOk : FsError::kNotFolder;
    }
    return FromWin32(err);
  }

  FsError RemoveFolder(const std::string& path) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    return WithRetry([&] { return RemoveDirectoryW(p.c_str()) != 0; });
  }

  FsError ListFolder(const std::string& path, std::vector<std::string>* names) override {
    NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    p.text += p.text.back() == L'\\' ? L"*" : L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(p.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return FromWin32(GetLastError());
    std::vector<std::string> list;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") list.push_back(Utf8(name.c_str()));
    } while (FindNextFileW(search, &found));
    const DWORD err = GetLastError();
    FindClose(search);
    if (err != ERROR_NO_MORE_FILES) return FromWin32(err);
    *names = std::move(list);
    return FsError::kOk;
  }

  FsError SetReadOnly(const std::string& path, bool readOnly) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    const DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return FromWin32(GetLastError());
    DWORD next = readOnly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(p.c_str(), next) ? FsError::kOk : FromWin32(GetLastError());
  }

  // The volume the opened file or folder lies on: a junction or a mount point on the path
  // leads to its target's volume. Some file systems (network redirectors, and under Wine a
  // Unix file system it does not map to a drive) give no volume information: the serial
  // number from the handle stands alone then.
  FsError VolumeOf(const std::string& path, VolumeId* volume) override {
    const NativePath p(path);
    if (!p.ok) return FsError::kIoError;
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FromWin32(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return FromWin32(err);
    }
    VolumeId id;
    id.device = info.dwVolumeSerialNumber;
    wchar_t name[MAX_PATH + 1];
    if (GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
      id.fileSystem = Utf8(name);
    }
    CloseHandle(h);
    *volume = id;
    return FsError::kOk;
  }

  // MoveFileEx with MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
  FsError SyncFolder(const std::string&) override { return FsError::kOk; }

  FsError FreeSpace(const std::string& folder, uint64_t* bytes) override {
    NativePath p(folder);
    if (!p.ok) return FsError::kIoError;
    // A share's root needs its trailing backslash; any other folder takes one as well.
    if (p.text.back() != L'\\') p.text += L'\\';
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExW(p.c_str(), &avail, nullptr, nullptr)) return FromWin32(GetLastError());
    *bytes = avail.QuadPart;
    return FsError::kOk;
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() { return std::make_unique<WinFileSystem>(); }

}  // namespace ixo::engine
