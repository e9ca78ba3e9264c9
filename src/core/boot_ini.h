// The client's build number as its "boot.ini" keeps it: the line holding "build=".
#pragma once

#include <cstddef>
#include <cstdint>

namespace ixo {

// How much of "boot.ini" is looked at.
constexpr size_t kBootIniReadSize = 1024;

// `data` is what was read from the start of the file (at most kBootIniReadSize bytes are
// considered). The text ends at the first NUL. The first "build=" (anywhere, case
// respected) starts the value, which runs to the next LF less the one byte before that
// LF (the CR of the line end). The value is read like atoi; values longer than the
// usual 11 characters are read whole. Returns 0 when the key or its LF is missing, or
// when the LF follows the key at once.
int32_t ParseClientBuild(const char* data, size_t size);

}  // namespace ixo
