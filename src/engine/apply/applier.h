// Applying a patch to a client folder, and checking whether it applies.
//
// Apply runs in phases, and changes nothing in the client folder before the last one:
//   1. open: the patch's digest and directory (bad patch: 9);
//   2. plan: each record's target and source examined; old files verified by size and
//      SHA-256 (15, 36); targets that already have their new content are skipped;
//   3. checks: targets writable (38), output paths creatable (18), the staging folder
//      and every folder that receives a new file on one volume (18), free space for
//      staging (29);
//   4. staging: every new file written into the staging folder, flushed and verified;
//   5. commit: removals, folders, new files renamed into place, attributes.
// Memory stays bounded (a few MiB) whatever the sizes of the files and the patch.
#pragma once

#include <string>
#include <vector>

#include "apply/file_system.h"
#include "apply/progress.h"
#include "format/patch_format.h"
#include "status.h"

namespace ixo::engine {

struct ApplyOptions {
  std::string clientFolder;
  std::string patchPath;
  // Where new files are written before they are moved into place; must be on the
  // client's volume (the checks refuse another with 18). Created if missing and removed
  // when empty afterwards.
  std::string stagingFolder;
  // From this many bytes on, work moves to a second thread when the machine has two cores:
  // an executable of the executable stage is unprojected and hashed beside the payload's
  // decoding, and a coded stream of the payload (counted in stored bytes) is decoded ahead
  // of its use.
  uint64_t parallelFrom = 256 * 1024;
};

Status ApplyPatch(FileSystem& fs, const ApplyOptions& options, Progress& progress);

// What a record finds in the client folder.
enum class FileState {
  kReady,           // the old content is there: the record applies
  kAlreadyUpdated,  // the new content (or, for a removal, nothing) is already there
  kMissing,         // the old file is missing
  kModified,        // the old file is there with another size or content
  kBlocked,         // a folder stands where a file must go, or the reverse
  kUnused,          // a member of an alternative group that another member stands for
};

const char* FileStateName(FileState state);

// Examines the client folder against the patch without changing anything. Fills `records`
// with the patch's records and `states` with what each finds, and returns the status
// apply would fail with at its checks (kOk when it would go ahead).
// With `repairs`, also tells per record whether it restores a file that matched none of
// the old builds' contents (a repair patch's whole copy).
// Of an alternative group (format/alternatives.h) one member tells the group's state: the
// one apply would take or, when none applies, the first; the others are kUnused.
Status CheckPatch(FileSystem& fs, const std::string& clientFolder, const std::string& patchPath,
                  std::vector<PatchRecord>* records, std::vector<FileState>* states, Progress& progress,
                  std::vector<bool>* repairs = nullptr);

}  // namespace ixo::engine
