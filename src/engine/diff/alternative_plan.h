// Planning the records of a patch: from one old build (as format 4 always did), or from
// several old builds and with repair copies as alternative groups (format/alternatives.h).
#pragma once

#include <string>
#include <vector>

#include "diff/patch_builder.h"
#include "diff/tree_scan.h"
#include "format/patch_format.h"

namespace ixo::engine {

// A record with the build files its payload is made from.
struct Planned {
  PatchRecord record;
  const TreeFile* newFile = nullptr;
  const TreeFile* oldFile = nullptr;  // the source of a DeltaFile or CopyFile
  // A DeltaFile diffed in pieces through the executable stage: its projected new file,
  // which the pieces read instead of the new file.
  std::string projectedPath;
  bool byContent = false;  // an added file whose source the builder found by content
};

// The records from one old build: folders to make, files (by path), files to remove,
// folders to remove. kBadTree, with `error` naming the path, for a case-only rename.
Status PlanFromOneBuild(const Tree& oldTree, const Tree& newTree, const DiffOptions& opt,
                        std::vector<Planned>* planned, BuildReport* report, std::string* error);

// What makes the old builds unfit for one patch: no old folder, more than the format
// lists, opt.otherOldBuilds not one build per folder after the first, or a known build
// named twice (apply would refuse the list). Empty when they are fit.
std::string OldBuildListProblem(const std::vector<std::string>& oldDirs, const DiffOptions& opt);

// The records for clients of any of `oldTrees`: per new file the ways from each distinct
// old content among the builds (deduplicated by source path, size and digest), an AddFile
// last where a build has no source or where repair asks for the whole file
// (opt.repairMaxSize), the union of the folders to make and of the removals. A file with
// a single way is a plain record; only several ways, or a repair copy, make a group.
Status PlanAlternatives(const std::vector<Tree>& oldTrees, const Tree& newTree, const DiffOptions& opt,
                        std::vector<Planned>* planned, BuildReport* report, std::string* error);

}  // namespace ixo::engine
