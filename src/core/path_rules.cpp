/*
 * Folder path helpers that turn separators into backslashes and never write past the output
 * buffer.
 */
#include "path_rules.h"

#include <cstring>

namespace ixo {

void NormalizeFolderPath(char* path) {
  size_t len = 0;
  for (; path[len] != '\0'; ++len) {
    if (path[len] == '/') path[len] = '\\';
  }
  // Only one trailing backslash is dropped: "C:\x\\" becomes "C:\x\" and "C:\" becomes "C:".
  if (len > 0 && path[len - 1] == '\\') path[len - 1] = '\0';
}

bool JoinPath(char* out, size_t outSize, const char* folder, const char* name) {
  if (outSize == 0) return false;
  const size_t folderLen = std::strlen(folder);
  const size_t nameLen = std::strlen(name);
  const bool endsInSeparator = folderLen > 0 && (folder[folderLen - 1] == '\\' || folder[folderLen - 1] == '/');
  // An empty folder gets no separator, so the result is just the name.
  const size_t sepLen = (folderLen > 0 && !endsInSeparator) ? 1 : 0;
  if (folderLen + sepLen + nameLen + 1 > outSize) {
    out[0] = '\0';
    return false;
  }
  // memmove: out may alias folder (joining in place).
  std::memmove(out, folder, folderLen);
  // A trailing '/' is rewritten as '\' so the join uses one separator style.
  if (endsInSeparator) out[folderLen - 1] = '\\';
  if (sepLen) out[folderLen] = '\\';
  std::memcpy(out + folderLen + sepLen, name, nameLen);
  out[folderLen + sepLen + nameLen] = '\0';
  return true;
}

}  // namespace ixo
