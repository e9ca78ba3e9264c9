// The engine's result: a small stable enum whose values are the engine's result codes
// (the patcher maps each of them to a message) and the command line's exit codes.
#pragma once

namespace ixo::engine {

enum class Status : int {
  kOk = 0,
  kOutOfMemory = 2,
  kCannotOpenPatch = 7,
  kInvalidPatch = 9,        // corrupted, truncated or malformed patch file
  kOldFileNotFound = 15,
  kCannotCreateFile = 18,   // an output file cannot be created, or a folder stands where a file must go
  kDiskFull = 29,
  kOldFileMismatch = 36,    // an old file has the wrong size or SHA-256
  kWriteDenied = 38,        // read-only, locked or in use
  // Codes of the authoring side only (never returned by apply).
  kBadArguments = 64,
  kBadTree = 65,            // a folder that cannot exist on Windows, or an unreadable source file
  kIoError = 66,
};

// A short English name for logs ("invalid patch").
const char* StatusName(Status status);

}  // namespace ixo::engine
