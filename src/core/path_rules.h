// Path helpers through which every client path is built. Byte-wise over narrow ANSI
// text: '/' and '\' both count as separators wherever they stand; no file system access.
#pragma once

#include <cstddef>

namespace ixo {

// Turns every '/' into '\' and drops one trailing '\' (only one: "a\\" keeps one).
// "D:/Apps/Client/" becomes "D:\Apps\Client"; "C:\" becomes "C:".
void NormalizeFolderPath(char* path);

// Writes folder + one '\' + name into out (outSize bytes). A trailing '/' of the folder
// becomes '\'; a trailing '\' is not doubled; the name is appended unchanged. An empty
// folder yields the name alone. out may be the very buffer that holds folder.
// Returns false, and leaves out as an empty text, when the result would not fit.
bool JoinPath(char* out, size_t outSize, const char* folder, const char* name);

// JoinPath into a caller buffer of the program's usual 260 bytes.
constexpr size_t kMaxPathBuffer = 260;
template <size_t N>
bool JoinPath(char (&out)[N], const char* folder, const char* name) {
  return JoinPath(out, N, folder, name);
}

}  // namespace ixo
