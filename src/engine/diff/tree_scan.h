// Reading a client folder on the authoring machine, with the rules of the Windows folder
// it will become: every name must be possible on Windows, and no two names of one folder
// may differ only in case.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "format/sha256.h"

namespace ixo::engine {

struct TreeFile {
  std::string path;  // client form: '\' separators
  std::string nativePath;
  uint64_t size = 0;
  bool readOnly = false;
  Digest sha{};      // filled in by the builder
};

struct Tree {
  std::map<std::string, TreeFile> files;       // by folded client path
  std::map<std::string, std::string> folders;  // folded client path -> client path
};

// Lists `root` recursively. Returns false with `error` naming the offending paths, one line
// each (all of them, up to a hundred), for names that are not UTF-8 or that Windows cannot
// hold, two names Windows takes for one (FoldCase), symbolic links and special files; or
// at once on a read error.
bool ScanTree(const std::string& root, Tree* tree, std::string* error);

}  // namespace ixo::engine
