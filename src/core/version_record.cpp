#include "version_record.h"

#include <cstdio>

#include "decimal.h"

namespace ixo {

VersionPair ParseVersionRecord(const unsigned char* data, size_t size) {
  VersionPair pair;
  const char* text = reinterpret_cast<const char*>(data);
  size_t lf = 0;
  while (lf < size && text[lf] != '\n' && text[lf] != '\0') ++lf;
  if (lf == size || text[lf] != '\n') return pair;
  pair.from = ParseAtoi(text, text + lf);
  pair.to = ParseAtoi(text + lf + 1, text + size);
  return pair;
}

void FormatVersionRecord(int32_t from, int32_t to, char* out, size_t outSize) {
  std::snprintf(out, outSize, "%d\r\n%d\r\n", static_cast<int>(from), static_cast<int>(to));
}

}  // namespace ixo
