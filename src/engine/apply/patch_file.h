// Opening a patch for apply: the header, the whole-file digest (checked before anything
// else is trusted) and the parsed directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apply/file_system.h"
#include "apply/progress.h"
#include "format/patch_format.h"
#include "status.h"

namespace ixo::engine {

struct OpenedPatch {
  std::unique_ptr<InputFile> file;
  PatchHeader header;
  std::vector<PatchRecord> records;
  uint64_t payloadStart = 0;  // file offset of the payload area
  Digest digest{};            // the patch's own SHA-256 (its last 32 bytes)
};

// kCannotOpenPatch when the file cannot be opened or read; kInvalidPatch when it is not a
// patch, is truncated, fails its digest or has a malformed directory (`why` says which).
Status OpenPatch(FileSystem& fs, const std::string& path, OpenedPatch* patch, std::string* why);

// SHA-256 and size of a whole file, read in 1 MiB pieces; progress (0..32768) if given.
FsError HashFile(FileSystem& fs, const std::string& path, Digest* digest, uint64_t* size, Progress* progress = nullptr);

}  // namespace ixo::engine
