// The wide name that Win32's wide calls take for a path of any length (Win32 only; the
// rule itself is in long_path.h).
#pragma once

#include <windows.h>

#include <string>

#include "apply/long_path.h"

namespace ixo::engine {

// `wide` made full (GetFullPathNameW: '/' turned into '\\', "." and ".." resolved, also
// beyond MAX_PATH) and then given its extended-length form. Extended-length and device
// paths are taken as they are. false when the system cannot make the path full.
inline bool FullExtendedPath(const std::wstring& wide, std::wstring* out) {
  if (wide.compare(0, 4, L"\\\\?\\") == 0 || wide.compare(0, 4, L"\\\\.\\") == 0) {
    *out = wide;
    return true;
  }
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  if (length == 0 || length >= size) return false;
  full.resize(length);
  *out = ExtendedLengthPath(full);
  return true;
}

}  // namespace ixo::engine
