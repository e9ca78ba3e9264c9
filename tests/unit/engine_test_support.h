// Helpers shared by the engine's tests: folders described as maps, built on disk, patched
// and read back.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "apply/applier.h"
#include "apply/stream_decoder.h"
#include "apply/memory_file_system.h"
#include "diff/patch_builder.h"
#include "diff/stream_encoder.h"
#include "diff/suffix_diff.h"
#include "format/delta_format.h"
#include "format/patch_format.h"
#include "synthetic_image.h"

namespace ixo::engine::testing {

// An input file over bytes held in memory.
class BytesFile : public InputFile {
 public:
  explicit BytesFile(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return FsError::kIoError;
    std::memcpy(dst, bytes_.data() + offset, n);
    return FsError::kOk;
  }

 private:
  std::string bytes_;
};

// A sink that keeps what it is given.
class StringSink : public ByteSink {
 public:
  bool Put(const void* data, size_t n) override {
    out.append(static_cast<const char*>(data), n);
    return true;
  }
  std::string out;
};


// One payload block (delta_format.h) of `pieces` pieces from raw streams, each coded as
// the builder codes it.
inline std::string BlockOf(uint64_t pieces, const RawStreams& raw) {
  std::string out, streams;
  PutVarint(&out, pieces);
  const std::string* parts[kStreamsPerBlock] = {&raw.control, &raw.runs, &raw.bytes, &raw.extra};
  for (int i = 0; i < kStreamsPerBlock; ++i) {
    std::string coded;
    if (!EncodeStream(*parts[i], kMaxDictionary[i], 6, &coded)) return {};
    PutVarint(&out, coded.size());
    streams += coded;
  }
  return out + streams;
}

// A whole patch file: `records`, then `payload` holding `blockCount` blocks; the content
// digest from `newDigests` (one per record with new content), the trailing digest sealed.
inline std::string PatchOf(const std::vector<PatchRecord>& records, const std::string& payload = "",
                           uint32_t blockCount = 0, const std::vector<Digest>& newDigests = {}) {
  const std::string raw = EncodeDirectoryPrelude({}) + EncodeDirectory(records);
  std::string directory;
  if (!EncodeStream(raw, kMaxDirectoryDictionary, 6, &directory)) return {};
  PatchHeader h;
  h.recordCount = static_cast<uint32_t>(records.size());
  h.directorySize = static_cast<uint32_t>(directory.size());
  h.directoryRawSize = static_cast<uint32_t>(raw.size());
  h.blockCount = blockCount;
  h.payloadSize = payload.size();
  h.contentDigest = ContentDigest(newDigests);
  std::string patch = EncodeHeader(h) + directory + payload;
  const Digest d = Sha256Of(patch.data(), patch.size());
  return patch + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// path ('/' separated) -> content; a path ending in '/' is a folder; content starting
// with "[ro]" makes a read-only file (the marker is not part of the content).
using TreeSpec = std::map<std::string, std::string>;

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteTree(const std::filesystem::path& root, const TreeSpec& tree) {
  std::filesystem::create_directories(root);
  for (const auto& [path, content] : tree) {
    const std::filesystem::path p = root / path;
    if (!path.empty() && path.back() == '/') {
      std::filesystem::create_directories(p);
      continue;
    }
    std::filesystem::create_directories(p.parent_path());
    const bool ro = content.compare(0, 4, "[ro]") == 0;
    std::ofstream(p, std::ios::binary) << (ro ? content.substr(4) : content);
    if (ro) chmod(p.c_str(), 0444);
  }
}

// The tree as a TreeSpec, ignoring `skip` (a top-level name).
inline TreeSpec ReadTree(const std::filesystem::path& root, const std::string& skip = ".ixopatch-staging") {
  TreeSpec tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      tree[rel + "/"] = "";
    } else {
      struct stat st;
      stat(it->path().c_str(), &st);
      tree[rel] = ((st.st_mode & S_IWUSR) ? "" : "[ro]") + ReadAll(it->path());
    }
  }
  return tree;
}

// A fresh temporary folder in `parent`, removed (read-only files included) at the end of
// the test.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/ixo-engine-test-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Small thresholds so that modest files take the segmented ("huge file") path, and
// records share and straddle payload blocks.
inline DiffOptions SegmentedOptions() {
  DiffOptions o;
  o.wholeFileLimit = 64 << 10;
  o.segmentSize = 16 << 10;
  o.windowMargin = 16 << 10;
  o.indexPartSize = 20 << 10;  // an old file read whole is indexed in several parts
  o.blockSize = 8 << 10;
  return o;
}

// Loads a folder on disk into a memory file system under `root` (for fast fault loops).
inline void LoadIntoMemory(MemoryFileSystem* fs, const std::string& root, const TreeSpec& tree) {
  fs->AddFolder(root);
  for (const auto& [path, content] : tree) {
    if (path.back() == '/') fs->AddFolder(root + "/" + path.substr(0, path.size() - 1));
    else if (content.compare(0, 4, "[ro]") == 0) fs->AddFile(root + "/" + path, content.substr(4), true);
    else fs->AddFile(root + "/" + path, content);
  }
}

// Empty when equal; otherwise the paths that differ (contents are too long to print).
// Folders that `want` implies by its paths count as listed.
inline std::string TreeDifference(const TreeSpec& got, const TreeSpec& wantListed) {
  TreeSpec want = wantListed;
  for (const auto& [path, content] : wantListed) {
    for (size_t i = path.find('/'); i != std::string::npos && i + 1 < path.size() + 1; i = path.find('/', i + 1)) {
      want.emplace(path.substr(0, i + 1), "");
    }
  }
  std::string out;
  for (const auto& [path, content] : want) {
    auto it = got.find(path);
    if (it == got.end()) out += " missing:" + path;
    else if (it->second != content) out += " differs:" + path + "(" + std::to_string(it->second.size()) + " vs " +
                                           std::to_string(content.size()) + " bytes)";
  }
  for (const auto& [path, content] : got) {
    if (!want.count(path)) out += " extra:" + path;
  }
  return out;
}

// The bytes of the patch from oldSpec to newSpec.
inline std::string BuildPatchBytes(const TreeSpec& oldSpec, const TreeSpec& newSpec) {
  TempDir dir;
  WriteTree(dir.path() / "old", oldSpec);
  WriteTree(dir.path() / "new", newSpec);
  BuildReport report;
  std::string error;
  if (BuildPatch(dir / "old", dir / "new", dir / "p", DiffOptions(), &report, &error) != Status::kOk) return {};
  return ReadAll(dir / "p");
}

// The bytes of one patch from several old builds to newSpec (repair up to repairMaxSize
// bytes when it is not 0).
inline std::string BuildMultiPatchBytes(const std::vector<TreeSpec>& oldSpecs, const TreeSpec& newSpec,
                                        uint64_t repairMaxSize = 0) {
  TempDir dir;
  std::vector<std::string> folders;
  for (size_t i = 0; i < oldSpecs.size(); ++i) {
    WriteTree(dir.path() / ("old" + std::to_string(i)), oldSpecs[i]);
    folders.push_back(dir / ("old" + std::to_string(i)));
  }
  WriteTree(dir.path() / "new", newSpec);
  DiffOptions options;
  options.otherOldBuilds.assign(oldSpecs.size() - 1, 0);
  options.repairMaxSize = repairMaxSize;
  BuildReport report;
  std::string error;
  if (BuildPatchFromBuilds(folders, dir / "new", dir / "p", options, &report, &error) != Status::kOk) return {};
  return ReadAll(dir / "p");
}

// A small client of build N and N+1 with every kind of change: modified, added, removed,
// renamed into a new nested folder, empty, read-only (kept, set), unchanged, folders.
inline TreeSpec FixtureOld() {
  return {{"game.exe", std::string(3000, 'x') + "version 1" + std::string(2000, 'y')},
          {"data/level1.dat", "level one, first edition"},
          {"data/old.txt", "to be removed"},
          {"docs/readme.txt", "[ro]read me"},
          {"empty.cfg", ""},
          {"bin/tool.dll", std::string(700, 'd') + "old code" + std::string(900, 'e')},
          {"sound/theme.ogg", "unchanged music"},
          {"config/default.ini", "volume=5"},
          {"docs/manual_v1.txt", "the first manual"},
          {"gone/", ""}};
}
inline TreeSpec FixtureNew() {
  return {{"game.exe", std::string(3000, 'x') + "version 2, better" + std::string(2000, 'y')},
          {"data/levels/level1.dat", "level one, first edition"},
          {"data/new.txt", "added"},
          {"docs/readme.txt", "[ro]read me, revised"},
          {"empty.cfg", "now with content"},
          {"bin/tool.dll", std::string(700, 'd') + "new code!" + std::string(900, 'e')},
          {"sound/theme.ogg", "unchanged music"},
          {"config/default.ini", "[ro]volume=5"},
          {"data/levels/level2.dat", "level two"},
          {"fresh/", ""}};
}

// An executable of build N and N+1 whose code moved: a random program, and the same program
// with filler inserted in the middle of its code and every reference across it adjusted.
// The builder diffs such a pair through the executable stage.
inline std::pair<std::string, std::string> MovedExecutable(ImageKind kind, unsigned seed = 2026) {
  std::mt19937 rng(seed);
  const test::Program oldProgram = test::RandomProgram(rng, kind, 4000, 3000);
  const test::Bytes old = oldProgram.Assemble(kind);
  const test::Bytes neu = test::WithInsertion(oldProgram, 2000, 37).Assemble(kind);
  return {std::string(old.begin(), old.end()), std::string(neu.begin(), neu.end())};
}

// Another old build that the same N+1 follows: other contents of changed files, a file
// N+1 adds already there, a removed file missing, a file of its own.
inline TreeSpec FixtureOtherOld() {
  TreeSpec t = FixtureOld();
  t["game.exe"] = std::string(3000, 'x') + "version 1.5" + std::string(2000, 'y');
  t["data/new.txt"] = "added";
  t["bin/tool.dll"] = std::string(700, 'd') + "mid code" + std::string(900, 'e');
  t.erase("data/old.txt");
  t["other/only.txt"] = "only in this build";
  return t;
}

class SilentProgress : public Progress {
 public:
  void Message(MessageKind kind, const std::string& text) override {
    if (kind == MessageKind::kError) lastError = text;
  }
  std::string lastError;
};

// Random bytes with some structure, so that deltas find matches.
inline std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return s;
}

}  // namespace ixo::engine::testing
