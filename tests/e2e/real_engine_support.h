// Patch runs through the real engine (bin\patchw32.dll) on sample client builds that
// tests/e2e/fixtures/make_fixtures.sh made before the tests: where the fixtures lie, whole
// client trees read back and compared, files held open by the driver, and a filler that
// leaves a chosen amount of free space on a small disk.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "e2e_support.h"

namespace e2e::real {

// <build>\e2e-fixtures, beside the driver's bin folder.
std::string FixtureDir();
std::string FixturePath(const std::string& relative);

// One file or folder of a tree, as far as a patch may change it.
struct TreeEntry {
  bool folder = false;
  Bytes bytes;
  bool readOnly = false;
};
// Client-relative path ("data\maps\map01.dat") -> entry, folders included.
using Tree = std::map<std::string, TreeEntry>;

Tree ReadTree(const std::string& root);
// The tree without these top-level names and everything below them.
Tree Without(Tree tree, const std::set<std::string>& names);
// What differs, one line per path ("missing: X", "extra: X", "content: X", "read-only: X");
// empty when the trees are equal.
std::string TreeDifferences(const Tree& expected, const Tree& actual);
// Paths whose content is new or changed from `from` to `to` (files only), and paths of
// `from` that `to` no longer has (files only).
std::set<std::string> WrittenFiles(const Tree& from, const Tree& to);
std::set<std::string> RemovedFiles(const Tree& from, const Tree& to);

// Copies a folder with everything in it, read-only attributes included.
bool CopyTree(const std::string& from, const std::string& to);
// The names directly inside a folder, sorted.
std::set<std::string> FolderNames(const std::string& folder);

// A file opened for reading by the driver, as another program would hold it: without
// sharing (share 0), or sharing reading only (FILE_SHARE_READ, as a reader that lets others
// read but not write, rename or delete).
class HeldFile {
 public:
  explicit HeldFile(const std::string& path, DWORD share = 0);
  ~HeldFile() { Release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Release();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Free bytes for the caller on the volume of `folder`; 0 when unknown.
uint64_t FreeBytes(const std::string& folder);
// Writes a file of zeros (really written, not sparse) that leaves `leave` bytes free on the
// volume of `path`, give or take a page. false when that much is not free.
bool FillDiskLeaving(const std::string& path, uint64_t leave);

// A fresh folder `name` inside `parent`, removed with its content when the object goes.
class ScratchFolder {
 public:
  ScratchFolder(const std::string& parent, const std::string& name);
  ~ScratchFolder() { RemoveTree(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace e2e::real
