/*
 * Reads and writes the version record: the from/to pair, plus an optional third line of other
 * builds that must parse completely or count as absent. Parsing looks only within the given bytes
 * and stops at a NUL where stated. Formatting writes CRLF line ends and reports whether the text
 * fit.
 */
#include "version_record.h"

#include <cstdint>
#include <cstdio>

#include "decimal.h"

namespace ixo {

VersionPair ParseVersionRecord(const unsigned char* data, size_t size) {
  VersionPair pair;
  const char* text = reinterpret_cast<const char*>(data);
  size_t lf = 0;
  while (lf < size && text[lf] != '\n' && text[lf] != '\0') ++lf;
  // A NUL before any LF stops the search too, so "12\0\n7" reads as 0 and 0.
  if (lf == size || text[lf] != '\n') return pair;
  pair.from = ParseAtoi(text, text + lf);
  pair.to = ParseAtoi(text + lf + 1, text + size);
  return pair;
}

void FormatVersionRecord(int32_t from, int32_t to, char* out, size_t outSize) {
  std::snprintf(out, outSize, "%d\r\n%d\r\n", static_cast<int>(from), static_cast<int>(to));
}

bool OtherBuilds::Contains(int32_t build) const {
  for (size_t i = 0; i < count; ++i) {
    if (builds[i] == build) return true;
  }
  return false;
}

OtherBuilds ParseOtherBuilds(const unsigned char* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t end = 0;  // the record's own bytes: up to the end or the first NUL
  while (end < size && text[end] != '\0') ++end;
  size_t pos = 0;
  for (int line = 0; line < 2; ++line) {  // past the LFs of lines 1 and 2
    while (pos < end && text[pos] != '\n') ++pos;
    // Fewer than two LFs before the end means there is no third line.
    if (pos == end) return {};
    ++pos;
  }
  size_t lineEnd = pos;
  while (lineEnd < end && text[lineEnd] != '\n') ++lineEnd;
  // For "1\n2\n5 7\r" the line is "5 7".
  if (lineEnd > pos && text[lineEnd - 1] == '\r') --lineEnd;

  OtherBuilds found;  // returned only when the whole line reads
  size_t i = pos;
  for (;;) {
    while (i < lineEnd && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == lineEnd) break;
    if (found.count == kMaxOtherBuilds) return {};
    int64_t value = 0;
    const size_t first = i;
    while (i < lineEnd && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      // The value is at most 2^31-1 before each multiply, so the int64 cannot overflow.
      if (value > INT32_MAX) return {};
      ++i;
    }
    // "0" and "00" are refused here; "12a" is refused by the next test.
    if (i == first || value == 0) return {};
    if (i < lineEnd && text[i] != ' ' && text[i] != '\t') return {};
    found.builds[found.count++] = static_cast<int32_t>(value);
  }
  return found;
}

bool FormatVersionRecord(int32_t from, int32_t to, const OtherBuilds& others, char* out, size_t outSize) {
  if (outSize == 0) return false;
  size_t used = 0;
  auto put = [&](const char* format, int value) {
    const int n = std::snprintf(out + used, outSize - used, format, value);
    // A count at or past the room left means snprintf truncated; used grows only on a whole write.
    if (n < 0 || static_cast<size_t>(n) >= outSize - used) return false;
    used += static_cast<size_t>(n);
    return true;
  };
  bool fits = put("%d\r\n", from) && put("%d\r\n", to);
  for (size_t i = 0; fits && i < others.count; ++i) fits = put(i == 0 ? "%d" : " %d", others.builds[i]);
  // With precision 0, "%.0d" prints nothing for 0, so only the CRLF is appended.
  if (fits && others.count > 0) fits = put("\r\n%.0d", 0);
  // outSize was checked nonzero above, so out[0] exists.
  if (!fits) out[0] = '\0';
  return fits;
}

int32_t BuildToName(int32_t from, const OtherBuilds& others, int32_t clientBuild) {
  return others.Contains(clientBuild) ? clientBuild : from;
}

}  // namespace ixo
