// The client's build number as its "boot.ini" keeps it: the line holding "build=".
#pragma once

#include <cstddef>
#include <cstdint>

namespace ixo {

// How much of "boot.ini" is looked at.
constexpr size_t kBootIniReadSize = 1024;
// How much a caller reads: one byte more than is looked at, so that the reader can tell
// a file that ends inside the window from one that goes on behind it.
constexpr size_t kBootIniProbeSize = kBootIniReadSize + 1;

// `data` is what was read from the start of the file (at most kBootIniReadSize bytes are
// looked at; a size beyond that says the file goes on). The text ends at the first NUL.
// The first "build=" (anywhere, case respected) starts the value, which runs to the next
// LF, or to the end of the text when the file ends there. A CR right before the LF is
// dropped; any other byte stays. The value is read like atoi, whatever its length.
// Returns 0 when the key is missing, the value is empty, or the value runs into the end
// of the window while the file goes on (its digits may go on too).
int32_t ParseClientBuild(const char* data, size_t size);

}  // namespace ixo
