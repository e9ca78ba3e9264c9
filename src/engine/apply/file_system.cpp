/*
 * Turns each file-system error code into a short readable phrase, one per enumerator of FsError.
 */
#include "apply/file_system.h"

namespace ixo::engine {

const char* FsErrorName(FsError e) {
  switch (e) {
    case FsError::kOk: return "ok";
    case FsError::kNotFound: return "not found";
    case FsError::kAccessDenied: return "access denied";
    case FsError::kInUse: return "in use by another process";
    case FsError::kDiskFull: return "disk full";
    case FsError::kIsFolder: return "is a folder";
    case FsError::kNotFolder: return "is not a folder";
    case FsError::kNotEmpty: return "folder not empty";
    case FsError::kOtherVolume: return "on another volume";
    case FsError::kNoMemory: return "out of memory";
    case FsError::kIoError: return "I/O error";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer,
  // because every listed case returns.
  return "unknown error";
}

}  // namespace ixo::engine
