// The two-line version record "versionInfoFile.txt": the build a patch applies to and
// the build it produces, each in decimal, lines ended by LF (a CR before it is white
// space to the number reader).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ixo {

struct VersionPair {
  int32_t from = 0;
  int32_t to = 0;
};

// Reads only the record's own bytes: the first LF (searched up to the first NUL) ends
// line 1; line 2 runs to the end of the record. Without an LF both numbers are 0.
// A first line of any length is read whole (it never needs a fixed-size field).
VersionPair ParseVersionRecord(const unsigned char* data, size_t size);

// Builds the record text "<from>\r\n<to>\r\n".
void FormatVersionRecord(int32_t from, int32_t to, char* out, size_t outSize);

}  // namespace ixo
