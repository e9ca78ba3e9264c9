#include "install_folder.h"

#include <cstring>

#include "path_rules.h"

namespace {

constexpr size_t kUninstallFileNameLength = 13;

// Reads a registry value as text into a MAX_PATH buffer, whatever its type. A value
// that does not fit with its terminating NUL counts as unreadable; one stored without
// its NUL is terminated here.
bool QueryText(HKEY key, const char* name, char (&out)[MAX_PATH]) {
  char data[MAX_PATH + 1];
  DWORD size = MAX_PATH;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS) return false;
  if (size > MAX_PATH) return false;
  data[size] = '\0';
  const size_t len = std::strlen(data);
  if (len >= MAX_PATH) return false;
  std::memcpy(out, data, len + 1);
  return true;
}

}  // namespace

void FindInstallFolder(char (&folder)[MAX_PATH]) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\IXO", 0, KEY_READ,
                    &key) == ERROR_SUCCESS) {
    char value[MAX_PATH];
    // The value names the uninstaller inside the client folder: drop its 13-character
    // file name. A shorter value names no folder and leaves the text as it was.
    if (QueryText(key, "UninstallString", value) && std::strlen(value) >= kUninstallFileNameLength) {
      value[std::strlen(value) - kUninstallFileNameLength] = '\0';
      std::memcpy(folder, value, std::strlen(value) + 1);
    }
    RegCloseKey(key);
    return;
  }

  std::strcpy(folder, "C:\\");
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  char programFiles[MAX_PATH];
  if (QueryText(key, "ProgramFilesDir", programFiles) && ixo::JoinPath(programFiles, programFiles, "Vantor\\IXO")) {
    std::memcpy(folder, programFiles, std::strlen(programFiles) + 1);
  }
  RegCloseKey(key);
}
