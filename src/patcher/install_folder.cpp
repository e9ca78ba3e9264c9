#include "install_folder.h"

#include <cstring>

#include "path_rules.h"
#include "registry_text.h"

namespace {

// Reads a registry value as text into a MAX_PATH buffer, whatever its type. A value
// that does not fit with its terminating NUL counts as unreadable; one stored without
// its NUL is terminated here.
bool QueryText(HKEY key, const char* name, char (&out)[MAX_PATH]) {
  unsigned char data[MAX_PATH];
  DWORD size = sizeof data;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS || size > sizeof data) return false;
  return ixo::RegistryValueText(data, size, out, sizeof out);
}

}  // namespace

void FindInstallFolder(char (&folder)[MAX_PATH]) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\IXO", 0, KEY_READ,
                    &key) == ERROR_SUCCESS) {
    // A value that cannot be read, or is too short to hold the uninstaller's name, names
    // no folder: the text stays as the caller gave it, and Program Files is not tried.
    char value[MAX_PATH];
    if (QueryText(key, "UninstallString", value) && ixo::CutUninstallString(value)) {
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
  // An empty "ProgramFilesDir" would give the relative "Vantor\IXO", and one too long to
  // take "Vantor\IXO" a cut folder: both leave "C:\".
  char programFiles[MAX_PATH];
  if (QueryText(key, "ProgramFilesDir", programFiles) && programFiles[0] &&
      ixo::JoinPath(programFiles, programFiles, "Vantor\\IXO")) {
    std::memcpy(folder, programFiles, std::strlen(programFiles) + 1);
  }
  RegCloseKey(key);
}
