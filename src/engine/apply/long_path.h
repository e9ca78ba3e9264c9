// Win32 takes a path beyond MAX_PATH only in its extended-length form: "\\?\" in front of a
// full drive path ("\\?\C:\Games\IXO"), "\\?\UNC\" in place of a share's leading "\\"
// ("\\?\UNC\server\share\IXO"). Windows takes that form as it is, resolving no '/', "." or
// "..", so it is made from a full path (GetFullPathNameW) only. Here, without <windows.h>,
// so that the Win32 file system uses it on its wide strings and the unit tests natively.
#pragma once

#include <string>

namespace ixo::engine {

// The extended-length form of a full path; a path already in that form, a device path
// ("\\.\") and anything that is neither a drive nor a share path come back unchanged.
template <typename Char>
std::basic_string<Char> ExtendedLengthPath(const std::basic_string<Char>& full) {
  const auto at = [&full](size_t i, char c) { return i < full.size() && full[i] == static_cast<Char>(c); };
  const auto text = [](const char* s) {
    std::basic_string<Char> out;
    for (; *s; ++s) out += static_cast<Char>(*s);
    return out;
  };
  if (at(0, '\\') && at(1, '\\')) {
    if ((at(2, '?') || at(2, '.')) && at(3, '\\')) return full;
    return text("\\\\?\\UNC\\") + full.substr(2);
  }
  if (at(1, ':') && at(2, '\\')) return text("\\\\?\\") + full;
  return full;
}

}  // namespace ixo::engine
