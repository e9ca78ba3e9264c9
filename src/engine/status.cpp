/*
 * Maps each Status to the short English text used in messages; a value that matches no case gets
 * "unknown error".
 */
#include "status.h"

namespace ixo::engine {

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kOutOfMemory: return "out of memory";
    case Status::kCannotOpenPatch: return "cannot open patch file";
    case Status::kInvalidPatch: return "invalid patch";
    case Status::kOldFileNotFound: return "old file not found";
    case Status::kCannotCreateFile: return "cannot create file";
    case Status::kDiskFull: return "insufficient disk space";
    case Status::kOldFileMismatch: return "old file size or checksum mismatch";
    case Status::kWriteDenied: return "write denied, file locked or in use";
    case Status::kBadArguments: return "bad arguments";
    case Status::kBadTree: return "folder cannot be patched";
    case Status::kIoError: return "I/O error";
  }
  // Reached only by a value that no case names, such as a Status cast from an out-of-range
  // integer.
  return "unknown error";
}

}  // namespace ixo::engine
