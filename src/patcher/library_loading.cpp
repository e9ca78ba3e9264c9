#include "library_loading.h"

#include <commctrl.h>

#include <cstring>

#include "path_rules.h"

namespace {

constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
using InitCommonControlsExFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);

// A file handle closed on every path out.
class FileHold {
 public:
  explicit FileHold(HANDLE file) : file_(file) {}
  ~FileHold() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  HANDLE get() const { return file_; }

 private:
  HANDLE file_;
};

bool HoldsExactly(HANDLE file, const unsigned char* data, uint32_t size) {
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  if (high != 0 || low != size) return false;
  static unsigned char buffer[65536];
  for (uint32_t done = 0; done < size;) {
    const DWORD want = size - done < sizeof buffer ? size - done : static_cast<DWORD>(sizeof buffer);
    DWORD got = 0;
    if (!ReadFile(file, buffer, want, &got, nullptr) || got != want) return false;
    if (std::memcmp(buffer, data + done, want) != 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

void RestrictLibrarySearch() {
  SetDllDirectoryA("");
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  auto restrict = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(
                               reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")))
                         : nullptr;
  if (restrict) restrict(kSearchSystem32);
}

bool InitProgressBarClass() {
  char path[MAX_PATH];
  const UINT len = GetSystemDirectoryA(path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH || !ixo::JoinPath(path, path, "comctl32.dll")) return false;
  // Stays loaded: the progress bars live as long as the process.
  HMODULE controls = LoadLibraryA(path);
  auto init = controls ? reinterpret_cast<InitCommonControlsExFn>(
                             reinterpret_cast<void*>(GetProcAddress(controls, "InitCommonControlsEx")))
                       : nullptr;
  if (!init) return false;
  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_PROGRESS_CLASS};
  return init(&classes) != FALSE;
}

HMODULE LoadExtractedLibrary(const char* path, const unsigned char* data, uint32_t size) {
  if (!data) return nullptr;
  // Read sharing only: LoadLibrary's own read of the file is allowed, any writer, rename
  // or delete fails with a sharing violation while the hold lasts.
  FileHold hold(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (hold.get() == INVALID_HANDLE_VALUE) return nullptr;
  // The file was closed after its extraction and reopened here: whatever came in between
  // must not be loaded.
  if (!HoldsExactly(hold.get(), data, size)) return nullptr;
  char full[MAX_PATH];
  const DWORD len = GetFullPathNameA(path, MAX_PATH, full, nullptr);
  if (len == 0 || len >= MAX_PATH) return nullptr;
  return LoadLibraryA(full);
}
