// Building a patch from two folders (native only). Deterministic: the same folders give
// the same bytes whatever the thread count.
//
// Memory bound: a file whose old and new sizes are both at most wholeFileLimit is diffed in
// one piece (old + new + its hash index, about 5.5 bytes per old byte: about 7x the file size;
// an executable tried through the executable stage adds a projected copy of the new file
// and a second set of raw streams).
// Larger files are cut into segments of segmentSize new bytes, each matched against a
// window of the old file around the same relative position (segmentSize plus
// windowMargin on each side); a job then needs about 2.5x its window plus its segment. An
// old file no larger than one window is instead read once, whole, and indexed in parts of
// indexPartSize built side by side, for all its pieces on all threads (about 2.5x the old
// file until its last piece is done; the index is sampled, see pieceSampleBits). A changed
// executable of pieces up to exeWholeLimit is first read whole, old and new, to be
// aligned and projected (one at a time per thread, beside the other jobs); the alignment
// holds both files, a bit mask of each and a table of the old file's windows.
// With the defaults (64 MiB, 32 MiB, 32 MiB) each thread stays under about 300 MiB but for
// that alignment. The pieces' raw streams go to a spill file; coding a block holds
// its raw streams (about blockSize) and an LZMA encoder (about 100 MiB) per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace ixo::engine {

struct DiffOptions {
  unsigned threads = 0;  // 0: one per core
  uint64_t wholeFileLimit = 64u << 20;
  uint64_t segmentSize = 32u << 20;
  // The pieces of a file whose old file is indexed whole (it has at most segmentSize + 2 *
  // windowMargin bytes) are at most this long: each may match anywhere in that file, so
  // they can be shorter than the segments at no cost in size (libreoffice's 69 MB
  // library: 424 bytes larger, 38 MiB less at peak with two threads).
  uint64_t wholeOldPieceSize = 16u << 20;
  uint64_t windowMargin = 32u << 20;
  // An old file indexed whole for its pieces is indexed in parts of this size, built side
  // by side (indexing is the longest single task of a large file). A part's index also
  // covers the 4 KiB overlap behind it: 16 MiB in all, a power of two of hash heads.
  uint64_t indexPartSize = (16u << 20) - (4u << 10);
  // The old file of a file diffed in pieces is indexed sparsely: one 8-byte string in
  // 2^pieceSampleBits, chosen by content (HashIndex), about 1.5 bytes per old byte instead
  // of 5.5. What it loses are short matches: one in 4 made a 129 MB container of class
  // files (openjdk-17's lib/modules) 3.5 % larger, one in 16 9.1 %. Files of one piece keep
  // every string (a 24 MB library came out 31 % larger at one in 16). 0: every string.
  int pieceSampleBits = 2;
  // Pieces are grouped into solid blocks of about this many raw stream bytes; blocks are
  // coded in parallel.
  uint64_t blockSize = 16u << 20;
  int level = 9;  // LZMA preset, 0-9
  // A changed executable of one piece is diffed in projected form (exe/exe_stage.h) where
  // that makes its piece smaller; false: the plain byte diff everywhere.
  bool exeStage = true;
  // A changed executable diffed in pieces takes the stage when its operands say so; the
  // whole old and new file are then read at once, so only up to this size.
  uint64_t exeWholeLimit = 256u << 20;
  // The client builds the patch connects, recorded in its header (0: unknown).
  uint32_t oldBuild = 0, newBuild = 0;
  // A patch from several old builds: the builds of the old folders after the first (0 for
  // one that is unknown), listed in the directory.
  std::vector<uint32_t> otherOldBuilds;
  // Repair: every new file up to this size travels whole as well, also one no build
  // changes, so that a client's damaged, changed or missing copy is restored (0: off).
  uint64_t repairMaxSize = 0;
};

struct BuildReport {
  uint64_t patchSize = 0;
  unsigned added = 0, modified = 0, copied = 0, attributes = 0, removed = 0, foldersMade = 0, foldersRemoved = 0;
  unsigned unchanged = 0;
  unsigned projected = 0;  // of the modified, diffed through the executable stage
  unsigned byContent = 0;  // of the added, diffed against an old file found by content (if kept)
};

// Writes the patch that turns `oldDir` into `newDir` to `output` (through a temporary file
// renamed into place). On failure returns kBadTree (a folder that cannot be a client
// folder, with `error` naming the path), kIoError or kOutOfMemory; nothing is left at
// `output`. `log` receives progress lines if set.
Status BuildPatch(const std::string& oldDir, const std::string& newDir, const std::string& output,
                  const DiffOptions& options, BuildReport* report, std::string* error,
                  const std::function<void(const std::string&)>& log = nullptr);

// The same for clients of any of several old builds (oldDirs[0] is the header's oldBuild):
// per new file, one way from each distinct old content (alternative groups), the union of
// the removals. With one old folder and no repair the patch is BuildPatch's.
Status BuildPatchFromBuilds(const std::vector<std::string>& oldDirs, const std::string& newDir,
                            const std::string& output, const DiffOptions& options, BuildReport* report,
                            std::string* error, const std::function<void(const std::string&)>& log = nullptr);

}  // namespace ixo::engine
