// The apply journal: present in the staging folder from the moment every new file is
// staged and flushed until the last change of the commit. It names its patch by the
// patch's SHA-256, so that only a run of the same patch takes an interrupted job over.
//
//   "IXOJRNL1" (8 bytes), the patch's SHA-256 (32 bytes)
#pragma once

#include <string>

#include "apply/file_system.h"
#include "format/sha256.h"

namespace ixo::engine {

enum class JournalState { kNone, kThisPatch, kOtherPatch };

// kNone when no journal can be opened at `path`; kOtherPatch for a journal that does not
// name `patchDigest` (or is not a journal at all).
JournalState ReadJournal(FileSystem& fs, const std::string& path, const Digest& patchDigest);

// Writes the journal beside `path`, flushes it and renames it into place, so that a
// journal is either whole or absent. Leaves nothing behind on failure.
FsError WriteJournal(FileSystem& fs, const std::string& path, const Digest& patchDigest);

}  // namespace ixo::engine
