/*
 * Builds a temporary tree of sentinel files around a build-1022 client and reports any change
 * outside the client folder. Snapshot walks the tree into a path-keyed map of kind, size, content
 * hash and attributes; Seal keeps one picture and Changes compares a fresh one with it.
 * SentinelTest reseals after each patcher it assembles, so that file belongs to the baseline, and
 * checks again at teardown.
 */
#include "sentinel_support.h"

namespace e2e {

namespace {

// FNV-1a over the bytes, so a content change shows even when the size stays the same.
uint64_t Fnv1a(const Bytes& data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace

SentinelTree::SentinelTree() {
  MakeClient(client(), 1022);
  // Each sibling name begins with "client", so a run that matched the client folder by prefix
  // would touch them.
  for (const char* sibling : {"client2", "client.bak", "client-old"}) {
    MakeClient(dir_ / sibling, 1022);
    WriteFileText(dir_ / sibling + "\\cache\\IXO1022-1031.rtp", std::string("sibling patch ") + sibling);
    WriteFileText(dir_ / sibling + "\\cache\\patchw32.dll", std::string("sibling engine ") + sibling);
    WriteFileText(dir_ / sibling + "\\patch_log.log", "an earlier run\r\n");
  }
  MakeDir(dir_ / "cache");
  WriteFileText(dir_ / "cache\\IXO1022-1031.rtp", "parent's patch");
  WriteFileText(dir_ / "cache\\patchw32.dll", "parent's engine");
  WriteFileText(dir_ / "tolm.dll", "parent's marker");
  WriteFileText(dir_ / "boot.ini", "[client]\r\nbuild=1022\r\n");
  WriteFileText(dir_ / "patch_log.log", "parent's log\r\n");
  WriteFileText(dir_ / "x.exe", "not a program");
  WriteFileText(dir_ / "readme.txt", "sentinel");
  MakeDir(dir_ / "script");
  WriteFileText(dir_ / "script\\compiled.code", "parent's code");
}

void SentinelTree::Take(const std::string& relative, Picture* picture) const {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir_.path() + relative + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    const std::string child = relative + "\\" + name;
    // Only the top-level client folder is skipped; "\client2" and the others differ and stay
    // watched.
    if (child == "\\client") continue;  // the run's to change
    Entry entry;
    // The archive attribute is left out of the comparison; any other attribute change counts.
    entry.attributes = found.dwFileAttributes & ~FILE_ATTRIBUTE_ARCHIVE;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.folder = true;
      (*picture)[child] = entry;
      Take(child, picture);
    } else {
      std::optional<Bytes> data = ReadFileBytes(dir_.path() + child);
      // An unreadable file gets size ~0 and hash 0, so turning readable or unreadable shows as a
      // change.
      entry.size = data ? data->size() : ~0ull;
      entry.hash = data ? Fnv1a(*data) : 0;
      (*picture)[child] = entry;
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

SentinelTree::Picture SentinelTree::Snapshot() const {
  Picture picture;
  Take("", &picture);
  return picture;
}

void SentinelTree::Seal() { sealed_ = Snapshot(); }

std::string SentinelTree::Changes() const {
  const Picture now = Snapshot();
  std::string changes;
  for (const auto& [name, entry] : sealed_) {
    auto it = now.find(name);
    if (it == now.end()) {
      changes += "removed " + name + "\n";
    } else if (!(it->second == entry)) {
      changes += "changed " + name + "\n";
    }
  }
  for (const auto& [name, entry] : now) {
    if (!sealed_.count(name)) changes += "added " + name + "\n";
  }
  return changes;
}

// A test that never assembled a patcher has no picture and skips the check.
void SentinelTest::TearDown() {
  if (tree_.sealed()) {
    EXPECT_EQ(tree_.Changes(), "") << "outside the client folder";
  }
}

std::string SentinelTest::Patcher(const std::vector<ixo::ArchiveBlob>& entries) {
  if (tree_.sealed()) {
    EXPECT_EQ(tree_.Changes(), "") << "outside the client folder";
  }
  const std::string patcher = MakePatcher(tree_.dir() / "ixopatch.exe", entries);
  // Resealing after writing the patcher keeps ixopatch.exe, which lies outside the client folder,
  // from showing as added.
  tree_.Seal();
  return patcher;
}

}  // namespace e2e
