#include "boot_ini.h"

#include <cstring>

#include "decimal.h"

namespace ixo {

int32_t ParseClientBuild(const char* data, size_t size) {
  if (size == 0) return 0;  // an empty file (memchr may not even see a null pointer)
  bool cut = false;         // the file goes on behind the window
  if (size > kBootIniReadSize) {
    size = kBootIniReadSize;
    cut = true;
  }
  const void* nul = std::memchr(data, '\0', size);
  if (nul) {
    size = static_cast<size_t>(static_cast<const char*>(nul) - data);
    cut = false;  // the text ends at its NUL, whatever follows
  }

  static const char kKey[] = "build=";
  const size_t keyLen = sizeof(kKey) - 1;
  const char* key = nullptr;
  for (size_t i = 0; i + keyLen <= size; ++i) {
    if (std::memcmp(data + i, kKey, keyLen) == 0) {
      key = data + i;
      break;
    }
  }
  if (!key) return 0;
  const char* value = key + keyLen;
  const char* end = data + size;
  const char* lf = static_cast<const char*>(std::memchr(value, '\n', static_cast<size_t>(end - value)));
  if (!lf && cut) return 0;
  const char* valueEnd = lf ? lf : end;
  if (valueEnd > value && valueEnd[-1] == '\r') --valueEnd;
  if (valueEnd == value) return 0;
  return ParseAtoi(value, valueEnd);
}

}  // namespace ixo
