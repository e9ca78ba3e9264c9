// One patch for clients of several old builds, and repair: diff builds A and B against N,
// apply to a client of A or of B (or a damaged one), and require N byte for byte.
#include <gtest/gtest.h>

#include "apply/patch_file.h"
#include "diff/alternative_plan.h"
#include "engine_test_support.h"
#include "format/alternatives.h"

namespace ixo::engine {
namespace {

using testing::TreeSpec;

std::string Bytes(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  return testing::RandomBytes(rng, n);
}

// Builds A (1022) and B (1031) of one client, and N (1040). Every kind of difference:
// a file changed from two distinct old contents, one changed from one content both builds
// share, one that only B has, a rename from A, removals that only one build needs, a
// large file (above the tests' repair limit) and a small one no build changes.
TreeSpec BuildA() {
  return {{"game.exe", Bytes(1, 3000) + "version A"},
          {"shared.cfg", "volume=5"},
          {"old_name.dat", "moved content"},
          {"a_only.txt", "gone in N"},
          {"big.pak", Bytes(2, 6000) + "A"},
          {"small.ini", "[ro]never changes"},
          {"docs/", ""}};
}
TreeSpec BuildB() {
  return {{"game.exe", Bytes(1, 3000) + "version B, patched"},
          {"shared.cfg", "volume=5"},
          {"b_only.txt", "added in B"},
          {"moved/new_name.dat", "moved content"},
          {"big.pak", Bytes(2, 6000) + "B"},
          {"small.ini", "[ro]never changes"},
          {"b_folder/", ""}};
}
TreeSpec BuildN() {
  return {{"game.exe", Bytes(1, 3000) + "version N, final"},
          {"shared.cfg", "volume=7"},
          {"b_only.txt", "added in B"},
          {"moved/new_name.dat", "moved content"},
          {"big.pak", Bytes(2, 6000) + "N"},
          {"small.ini", "[ro]never changes"},
          {"fresh/", ""}};
}

constexpr uint64_t kRepairLimit = 4000;  // big.pak is above it, everything else below

// The patch from `olds` to N, built in `dir`; empty on failure.
std::string MultiPatch(const std::vector<TreeSpec>& olds, uint64_t repairMaxSize = 0,
                       const TreeSpec& next = BuildN()) {
  testing::TempDir dir;
  std::vector<std::string> folders;
  for (size_t i = 0; i < olds.size(); ++i) {
    testing::WriteTree(dir.path() / ("old" + std::to_string(i)), olds[i]);
    folders.push_back(dir / ("old" + std::to_string(i)));
  }
  testing::WriteTree(dir.path() / "new", next);
  DiffOptions options;
  options.oldBuild = 1022;
  options.newBuild = 1040;
  for (size_t i = 1; i < olds.size(); ++i) options.otherOldBuilds.push_back(static_cast<uint32_t>(1022 + 9 * i));
  options.repairMaxSize = repairMaxSize;
  BuildReport report;
  std::string error;
  if (BuildPatchFromBuilds(folders, dir / "new", dir / "p", options, &report, &error) != Status::kOk) return {};
  return testing::ReadAll(dir / "p");
}

const std::string& PatchAB() {
  static const std::string bytes = MultiPatch({BuildA(), BuildB()});
  return bytes;
}
const std::string& RepairPatchAB() {
  static const std::string bytes = MultiPatch({BuildA(), BuildB()}, kRepairLimit);
  return bytes;
}

class Recorder : public Progress {
 public:
  void Message(MessageKind kind, const std::string& text) override {
    if (kind == MessageKind::kRepaired) repaired.push_back(text);
    if (kind == MessageKind::kError) lastError = text;
  }
  std::vector<std::string> repaired;
  std::string lastError;
};

struct Applied {
  Status status = Status::kOk;
  Status again = Status::kOk;
  std::string difference;  // from `want`
  std::vector<std::string> repaired;
  std::string error;
};

// Applies `patch` to `client` in memory and compares the result with `want`.
Applied ApplyInMemory(const TreeSpec& client, const std::string& patch, const TreeSpec& want) {
  MemoryFileSystem fs;
  testing::LoadIntoMemory(&fs, "/c", client);
  fs.AddFile("/p.ixo", patch);
  Recorder progress;
  Applied a;
  a.status = ApplyPatch(fs, ApplyOptions{"/c", "/p.ixo", "/c/.ixopatch-staging"}, progress);
  a.repaired = progress.repaired;
  a.error = progress.lastError;
  if (a.status == Status::kOk) a.again = ApplyPatch(fs, ApplyOptions{"/c", "/p.ixo", "/c/.ixopatch-staging"}, progress);
  MemoryFileSystem expected;
  testing::LoadIntoMemory(&expected, "/c", want);
  a.difference = fs.Snapshot("/c") == expected.Snapshot("/c") ? "" : "the client differs";
  return a;
}

// The same on disk, through the POSIX file system.
Applied ApplyOnDisk(const TreeSpec& client, const std::string& patch, const TreeSpec& want) {
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "client", client);
  std::ofstream(dir.path() / "p.ixo", std::ios::binary) << patch;
  auto fs = MakeNativeFileSystem();
  Recorder progress;
  Applied a;
  const ApplyOptions opt{dir / "client", dir / "p.ixo", dir / "client/.ixopatch-staging"};
  a.status = ApplyPatch(*fs, opt, progress);
  a.repaired = progress.repaired;
  a.error = progress.lastError;
  if (a.status == Status::kOk) a.again = ApplyPatch(*fs, opt, progress);
  a.difference = testing::TreeDifference(testing::ReadTree(dir.path() / "client"), want);
  return a;
}

TEST(MultiBase, ClientsOfEveryListedBuildReachTheNewBuildByteForByte) {
  ASSERT_FALSE(PatchAB().empty());
  const struct {
    const char* why;
    TreeSpec client;
  } cases[] = {{"a client of A", BuildA()}, {"a client of B", BuildB()}};
  for (const auto& c : cases) {
    for (auto apply : {&ApplyInMemory, &ApplyOnDisk}) {
      const Applied a = apply(c.client, PatchAB(), BuildN());
      EXPECT_EQ(a.status, Status::kOk) << c.why << ": " << a.error;
      EXPECT_EQ(a.again, Status::kOk) << c.why << ": a second run finds everything done";
      EXPECT_EQ(a.difference, "") << c.why;
      EXPECT_TRUE(a.repaired.empty()) << c.why << ": nothing was damaged";
    }
  }
}

TEST(MultiBase, EachDistinctOldContentIsCarriedOnceAndTheBuildsAreListed) {
  MemoryFileSystem fs;
  fs.AddFile("/p.ixo", PatchAB());
  OpenedPatch patch;
  std::string why;
  ASSERT_EQ(OpenPatch(fs, "/p.ixo", &patch, &why), Status::kOk) << why;
  EXPECT_EQ(patch.header.version, kFormatVersion);
  EXPECT_EQ(patch.header.oldBuild, 1022u);
  EXPECT_EQ(patch.header.otherOldBuilds, std::vector<uint32_t>{1031});
  std::map<std::string, std::vector<RecordKind>> ways;
  for (const PatchRecord& r : patch.records) {
    if (r.HasNew()) ways[r.path].push_back(r.kind);
  }
  using K = RecordKind;
  // Two old contents of game.exe and big.pak; one shared by both builds for shared.cfg; B
  // has b_only.txt and the moved file already, A gets them whole and by a copy.
  EXPECT_EQ(ways["game.exe"], (std::vector<K>{K::kDeltaFile, K::kDeltaFile}));
  EXPECT_EQ(ways["big.pak"], (std::vector<K>{K::kDeltaFile, K::kDeltaFile}));
  EXPECT_EQ(ways["shared.cfg"], (std::vector<K>{K::kDeltaFile}));
  EXPECT_EQ(ways["b_only.txt"], (std::vector<K>{K::kAddFile}));
  EXPECT_EQ(ways["moved\\new_name.dat"], (std::vector<K>{K::kCopyFile}));
  EXPECT_EQ(ways.count("small.ini"), 0u) << "no build changes it: no record without repair";
  std::set<std::string> removed;
  for (const PatchRecord& r : patch.records) {
    if (r.kind == K::kRemoveFile || r.kind == K::kRemoveFolder) removed.insert(r.path);
  }
  EXPECT_EQ(removed, (std::set<std::string>{"a_only.txt", "old_name.dat", "docs", "b_folder"}));
}

// A patch from one build is the plan it always was: no groups, no repair copies, and
// BuildPatch and BuildPatchFromBuilds give the same bytes.
TEST(MultiBase, APatchFromOneBuildHasNoGroups) {
  const std::string single = MultiPatch({BuildA()});
  ASSERT_FALSE(single.empty());
  MemoryFileSystem fs;
  fs.AddFile("/p.ixo", single);
  OpenedPatch patch;
  std::string why;
  ASSERT_EQ(OpenPatch(fs, "/p.ixo", &patch, &why), Status::kOk) << why;
  EXPECT_TRUE(patch.header.otherOldBuilds.empty());
  for (const PatchRecord& r : patch.records) EXPECT_EQ(r.flags & kGroupFlags, 0) << r.path;
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "a", BuildA());
  testing::WriteTree(dir.path() / "n", BuildN());
  DiffOptions options;
  options.oldBuild = 1022;
  options.newBuild = 1040;
  BuildReport report;
  std::string error;
  ASSERT_EQ(BuildPatch(dir / "a", dir / "n", dir / "p", options, &report, &error), Status::kOk) << error;
  EXPECT_EQ(testing::ReadAll(dir / "p"), single);
  const Applied a = ApplyInMemory(BuildA(), single, BuildN());
  EXPECT_EQ(a.status, Status::kOk) << a.error;
  EXPECT_EQ(a.difference, "");
}

// Old builds a patch could not list (apply would refuse the list): refused before any work.
TEST(MultiBase, OldBuildsThatCannotBeListedAreRefused) {
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "a", BuildA());
  testing::WriteTree(dir.path() / "b", BuildB());
  testing::WriteTree(dir.path() / "n", BuildN());
  const struct {
    const char* why;
    std::vector<uint32_t> others;
    const char* inError;
  } cases[] = {
      {"the second folder is the first's build again", {1022}, "two old folders are build 1022"},
      {"fewer builds than old folders", {}, "one per old folder"},
  };
  for (const auto& c : cases) {
    DiffOptions options;
    options.oldBuild = 1022;
    options.otherOldBuilds = c.others;
    BuildReport report;
    std::string error;
    EXPECT_EQ(BuildPatchFromBuilds({dir / "a", dir / "b"}, dir / "n", dir / "p", options, &report, &error),
              Status::kBadTree)
        << c.why;
    EXPECT_NE(error.find(c.inError), std::string::npos) << c.why << ": " << error;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p")) << c.why;
  }
}

// Two old contents of one file with the same size and the same 4-byte fingerprint (found
// by search: SHA-256 of both starts af83c161): apply could not choose between them, so the
// builder refuses rather than serve one of the builds a patch that fails on it.
TEST(MultiBase, OldContentsThatShareSizeAndFingerprintAreRefused) {
  testing::TempDir dir;
  TreeSpec a = BuildA(), b = BuildB();
  a["twin.dat"] = "content 00025868";
  b["twin.dat"] = "content 00094470";
  ASSERT_EQ(FingerprintOf(Sha256Of("content 00025868", 16)), FingerprintOf(Sha256Of("content 00094470", 16)));
  testing::WriteTree(dir.path() / "a", a);
  testing::WriteTree(dir.path() / "b", b);
  TreeSpec n = BuildN();
  n["twin.dat"] = "content, new";
  testing::WriteTree(dir.path() / "n", n);
  DiffOptions options;
  options.oldBuild = 1022;
  options.otherOldBuilds = {1031};
  BuildReport report;
  std::string error;
  EXPECT_EQ(BuildPatchFromBuilds({dir / "a", dir / "b"}, dir / "n", dir / "p", options, &report, &error),
            Status::kBadTree);
  EXPECT_NE(error.find("'twin.dat' with the same size and fingerprint"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "p"));
}

// Clients that match no listed build, in part or whole: refused before the first change,
// unless a repair patch carries the file whole.
TEST(MultiBase, DamagedMissingAndUnlistedClients) {
  ASSERT_FALSE(RepairPatchAB().empty());
  TreeSpec damagedSmall = BuildB();
  damagedSmall["small.ini"] = "[ro]changed by the player";
  damagedSmall["game.exe"] = "truncated";
  TreeSpec missingSmall = BuildA();
  missingSmall.erase("shared.cfg");
  missingSmall.erase("small.ini");
  TreeSpec damagedBig = BuildB();
  damagedBig["big.pak"] = Bytes(2, 6000) + "X";
  TreeSpec missingBig = BuildA();
  missingBig.erase("big.pak");
  TreeSpec unlisted = BuildA();  // build 1010: another game.exe and big.pak
  unlisted["game.exe"] = Bytes(1, 3000) + "version 1010";
  unlisted["big.pak"] = Bytes(2, 6000) + "0";
  const struct {
    const char* why;
    const TreeSpec& client;
    bool repair;
    Status status;
    std::vector<std::string> repaired;
  } cases[] = {
      {"damaged small files, repair patch", damagedSmall, true, Status::kOk, {"repaired: game.exe", "repaired: small.ini"}},
      {"missing small files, repair patch", missingSmall, true, Status::kOk,
       {"repaired: shared.cfg", "repaired: small.ini"}},
      {"damaged small files, no repair", damagedSmall, false, Status::kOldFileMismatch, {}},
      {"a missing changed file, no repair", missingSmall, false, Status::kOldFileNotFound, {}},
      {"a damaged large file, repair patch", damagedBig, true, Status::kOldFileMismatch, {}},
      {"a missing large file, repair patch", missingBig, true, Status::kOldFileNotFound, {}},
      {"an unlisted build", unlisted, false, Status::kOldFileMismatch, {}},
      {"an unlisted build, repair patch (its large file matches nothing)", unlisted, true, Status::kOldFileMismatch,
       {}},
  };
  for (const auto& c : cases) {
    const std::string& patch = c.repair ? RepairPatchAB() : PatchAB();
    for (auto apply : {&ApplyInMemory, &ApplyOnDisk}) {
      const bool ok = c.status == Status::kOk;
      const Applied a = apply(c.client, patch, ok ? BuildN() : c.client);
      EXPECT_EQ(a.status, c.status) << c.why << ": " << a.error;
      EXPECT_EQ(a.difference, "") << c.why << (ok ? "" : ": a refusal must leave the client as it was");
      EXPECT_EQ(a.repaired, c.repaired) << c.why;
    }
  }
}

// The repair patch still brings clients of the listed builds to N, reporting nothing as
// repaired, and a client already at N finds nothing to do.
TEST(MultiBase, RepairPatchOnSoundClients) {
  for (const TreeSpec& client : {BuildA(), BuildB(), BuildN()}) {
    const Applied a = ApplyInMemory(client, RepairPatchAB(), BuildN());
    EXPECT_EQ(a.status, Status::kOk) << a.error;
    EXPECT_EQ(a.difference, "");
    EXPECT_TRUE(a.repaired.empty());
  }
}

}  // namespace
}  // namespace ixo::engine
