/*
 * Copies registry value bytes out as NUL-terminated text, and cuts the uninstaller's name off an
 * uninstall string in place.
 */
#include "registry_text.h"

#include <cstring>

namespace ixo {

bool RegistryValueText(const unsigned char* data, size_t size, char* out, size_t outSize) {
  const void* nul = size ? std::memchr(data, '\0', size) : nullptr;
  const size_t len = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - data) : size;
  // The + 1 is the NUL: five text bytes need outSize 6.
  if (len + 1 > outSize) {
    if (outSize > 0) out[0] = '\0';
    return false;
  }
  if (len) std::memcpy(out, data, len);
  out[len] = '\0';
  return true;
}

bool CutUninstallString(char* text) {
  const size_t len = std::strlen(text);
  if (len < kUninstallerNameLength) return false;
  // A 20-character text keeps its first 7.
  text[len - kUninstallerNameLength] = '\0';
  return true;
}

}  // namespace ixo
