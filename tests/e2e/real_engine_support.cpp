/*
 * Reads whole folders into sorted path maps and compares them, and prepares the disk and file
 * state that real-engine patch tests run against. ReadTree walks a folder recursively into a Tree
 * keyed by root-relative path; Without, TreeDifferences, WrittenFiles and RemovedFiles then work
 * only on those maps, never on the disk. CopyTree and ScratchFolder set up client folders,
 * HeldFile keeps a file open as another program would, and FreeBytes and FillDiskLeaving shrink a
 * volume's free space to a chosen amount.
 */
#include "real_engine_support.h"

#include <algorithm>
#include <vector>

namespace e2e::real {

std::string FixtureDir() {
  // The last path component of BinDir is swapped for e2e-fixtures, so "C:\build\bin" gives
  // "C:\build\e2e-fixtures".
  const std::string bin = BinDir();
  return bin.substr(0, bin.find_last_of('\\')) + "\\e2e-fixtures";
}

std::string FixturePath(const std::string& relative) { return FixtureDir() + "\\" + relative; }

namespace {

// Adds every entry below root\relative to tree, recursing into subfolders; a folder that cannot be
// listed adds nothing and reports no error.
void ReadInto(const std::string& root, const std::string& relative, Tree* tree) {
  // An empty relative means the root itself, so top-level keys carry no leading backslash.
  const std::string folder = relative.empty() ? root : root + "\\" + relative;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    const std::string path = relative.empty() ? name : relative + "\\" + name;
    // Creates the map entry on first sight, so an empty folder still appears, as a folder entry
    // with no bytes.
    TreeEntry& entry = (*tree)[path];
    entry.readOnly = (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.folder = true;
      ReadInto(root, path, tree);
    } else {
      std::optional<Bytes> bytes = ReadFileBytes(root + "\\" + path);
      // An unreadable file shows as one that differs from any real content.
      entry.bytes = bytes ? *bytes : ToBytes("(unreadable)");
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace

Tree ReadTree(const std::string& root) {
  Tree tree;
  ReadInto(root, "", &tree);
  return tree;
}

Tree Without(Tree tree, const std::set<std::string>& names) {
  for (auto it = tree.begin(); it != tree.end();) {
    // The first path component: "data\maps\x" gives "data", and a name with no backslash is kept
    // whole because find returns npos.
    const std::string top = it->first.substr(0, it->first.find('\\'));
    it = names.count(top) ? tree.erase(it) : std::next(it);
  }
  return tree;
}

std::string TreeDifferences(const Tree& expected, const Tree& actual) {
  std::string out;
  for (const auto& [path, want] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      out += "missing: " + path + "\n";
    } else if (it->second.folder != want.folder || it->second.bytes != want.bytes) {
      out += "content: " + path + "\n";
    } else if (it->second.readOnly != want.readOnly) {
      out += "read-only: " + path + "\n";
    }
  }
  for (const auto& entry : actual) {
    if (!expected.count(entry.first)) out += "extra: " + entry.first + "\n";
  }
  return out;
}

std::set<std::string> WrittenFiles(const Tree& from, const Tree& to) {
  std::set<std::string> written;
  for (const auto& [path, entry] : to) {
    if (entry.folder) continue;
    auto it = from.find(path);
    // A file that replaces a folder of the same path counts as written.
    if (it == from.end() || it->second.folder || it->second.bytes != entry.bytes) written.insert(path);
  }
  return written;
}

std::set<std::string> RemovedFiles(const Tree& from, const Tree& to) {
  std::set<std::string> removed;
  for (const auto& [path, entry] : from) {
    if (!entry.folder && !to.count(path)) removed.insert(path);
  }
  return removed;
}

bool CopyTree(const std::string& from, const std::string& to) {
  if (!MakeDir(to)) return false;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((from + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    const std::string source = from + "\\" + name;
    const std::string target = to + "\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The call comes before && ok, so entries after a failed one are still copied, and any
      // failure still makes the result false.
      ok = CopyTree(source, target) && ok;
    } else {
      ok = CopyFileA(source.c_str(), target.c_str(), FALSE) && ok;
      const DWORD readOnly = found.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
      // The target's attributes are set explicitly to read-only or normal, matching only the
      // source's read-only bit.
      ok = SetFileAttributesA(target.c_str(), readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) && ok;
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return ok;
}

std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.insert(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

HeldFile::HeldFile(const std::string& path, DWORD share) {
  // On failure handle_ stays INVALID_HANDLE_VALUE, which held() reports; Release can then be
  // called any number of times.
  handle_ = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

void HeldFile::Release() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

uint64_t FreeBytes(const std::string& folder) {
  ULARGE_INTEGER free;
  if (!GetDiskFreeSpaceExA(folder.c_str(), &free, nullptr, nullptr)) return 0;
  return free.QuadPart;
}

bool FillDiskLeaving(const std::string& path, uint64_t leave) {
  const std::string folder = path.substr(0, path.find_last_of('\\'));
  const uint64_t free = FreeBytes(folder);
  // With less free space than leave there is nothing to fill, and no file is made.
  if (free <= leave) return false;
  uint64_t rest = free - leave;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::vector<char> zeros(1 << 20);
  bool ok = true;
  // Writes in 1 MiB chunks: with 5.5 MiB free and leave 1 MiB, rest is 4.5 MiB, written as four
  // full chunks and one of 0.5 MiB. With leave 0 the last write is expected to fail on a full
  // disk, which ends the loop and returns false.
  while (ok && rest > 0) {
    const DWORD n = static_cast<DWORD>(std::min<uint64_t>(rest, zeros.size()));
    DWORD written = 0;
    ok = WriteFile(file, zeros.data(), n, &written, nullptr) && written == n;
    rest -= n;
  }
  CloseHandle(file);
  return ok;
}

ScratchFolder::ScratchFolder(const std::string& parent, const std::string& name) : path_(parent + "\\" + name) {
  // Anything left at the path by an earlier run is removed first, so the folder starts empty.
  RemoveTree(path_);
  MakeDir(path_);
}

}  // namespace e2e::real
