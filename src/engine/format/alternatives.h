// Alternative groups (format 5): one patch for clients of several old builds.
//
// A group is a run of consecutive records with kFlagAlternative that name the same target
// (the same bytes). Each member is one way of making the target's one new content: a
// DeltaFile or CopyFile from one old content (at the target's path or another), or, last,
// an AddFile that needs no old bytes. Apply takes the first member whose source matches
// what the client has; a target that has the new content already counts as updated.
//
// Shape rules (the parser refuses anything else):
//   - members are AddFile, DeltaFile or CopyFile records, all with the same new size,
//     fingerprint and read-only flag;
//   - no two members read the same source with the same size and fingerprint;
//   - an AddFile member only last; kFlagRepair only on that AddFile;
//   - a group has at least two members, or its only member is a repair AddFile (the new
//     content of a file that no old build changes, carried to restore damaged copies);
//   - at most maxMembers members (one per old build and the AddFile).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "format/patch_format.h"

namespace ixo::engine {

// Whether `rec` is the next member of the group that `previous` belongs to.
inline bool ContinuesGroup(const PatchRecord& previous, const PatchRecord& rec) {
  return previous.Alternative() && rec.Alternative() && previous.path == rec.path;
}

// The end (one past the last member) of the group that starts at `begin`; begin + 1 for a
// record outside any group.
size_t GroupEnd(const std::vector<PatchRecord>& records, size_t begin);

// What breaks the shape rules above, naming the target; empty when every group is sound.
std::string AlternativeGroupProblem(const std::vector<PatchRecord>& records, size_t maxMembers);

}  // namespace ixo::engine
