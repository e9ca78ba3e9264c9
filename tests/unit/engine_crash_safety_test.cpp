// Crash safety, proved by fault injection: a run stopped at any file-system operation (a
// kill, a power cut that loses unflushed writes, a disk that fills up, an I/O error)
// leaves the client at build N, at build N+1, or with a journal from which the next run
// of the same patch finishes the job.
#include <gtest/gtest.h>

#include <algorithm>

#include "apply/patch_file.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

using Snapshot = std::map<std::string, std::string>;

// The engine's fixtures, each with an executable whose code moved: its record carries the
// executable stage's transform, so staging runs through the Unprojector too. The new build
// also adds an edited copy of the old executable under a name of its own, which a patch
// from one old build diffs against the old executable that the same patch replaces.
testing::TreeSpec WithExecutable(testing::TreeSpec tree, bool newBuild) {
  const auto exe = testing::MovedExecutable(ImageKind::kPe32);
  tree["bin/engine.exe"] = newBuild ? exe.second : exe.first;
  if (newBuild) tree["tools/helper.bin"] = exe.first.substr(0, 3000) + "helper" + exe.first.substr(3000);
  return tree;
}
testing::TreeSpec OldTree() { return WithExecutable(testing::FixtureOld(), false); }
testing::TreeSpec OtherOldTree() { return WithExecutable(testing::FixtureOtherOld(), false); }
testing::TreeSpec NewTree() { return WithExecutable(testing::FixtureNew(), true); }

// A client and the patch that must take it to NewTree: the plain patch, one patch from
// two old builds (the client is of the second), and a repair patch on a client whose small
// files are damaged and missing.
struct Scenario {
  const char* name;
  testing::TreeSpec client;
  std::string patch;
};

const Scenario& ScenarioAt(int i) {
  static const std::vector<Scenario> scenarios = [] {
    testing::TreeSpec damaged = OldTree();
    damaged["sound/theme.ogg"] = "scratched music";
    damaged.erase("game.exe");
    return std::vector<Scenario>{
        {"one old build", OldTree(), testing::BuildPatchBytes(OldTree(), NewTree())},
        {"several old builds", OtherOldTree(), testing::BuildMultiPatchBytes({OldTree(), OtherOldTree()}, NewTree())},
        {"repair", damaged, testing::BuildMultiPatchBytes({OldTree(), OtherOldTree()}, NewTree(), 1 << 20)},
    };
  }();
  return scenarios[static_cast<size_t>(i)];
}

Snapshot Expected(const testing::TreeSpec& tree) {
  MemoryFileSystem fs;
  testing::LoadIntoMemory(&fs, "/c", tree);
  return fs.Snapshot("/c");
}

// The client folder without its staging folder ("cache", as the patcher has it).
Snapshot Client(const MemoryFileSystem& fs) {
  Snapshot s = fs.Snapshot("/c");
  for (auto it = s.begin(); it != s.end();) it = it->first.compare(0, 6, "cache/") == 0 ? s.erase(it) : std::next(it);
  return s;
}

// Each scenario twice: the executable unprojected on the run's own thread, and on a second
// thread beside the decoding (whatever its size), where a crash in the middle must stop it.
class CrashSafety : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void Reset() {
    fs_ = MemoryFileSystem();
    testing::LoadIntoMemory(&fs_, "/c", ScenarioAt(Scenario()).client);
    fs_.AddFile("/p.ixo", ScenarioAt(Scenario()).patch);
  }
  // The run's status, or nullopt when it "crashed".
  std::optional<Status> Run() {
    testing::SilentProgress progress;
    try {
      ApplyOptions options{"/c", "/p.ixo", "/c/cache"};
      options.parallelFrom = std::get<1>(GetParam()) ? 0 : UINT64_MAX;
      return ApplyPatch(fs_, options, progress);
    } catch (const SimulatedCrash&) {
      return std::nullopt;
    }
  }
  bool HasJournal() {
    FileInfo info;
    return fs_.Stat("/c/cache/ixopatch.journal", &info) == FsError::kOk;
  }
  // N, N+1 or a journal; then a clean run must reach N+1 exactly.
  void ExpectRecoverable(const std::string& what) {
    const Snapshot now = Client(fs_);
    EXPECT_TRUE(now == old_ || now == new_ || HasJournal()) << what << ": a mix without a journal";
    fs_.ClearFaults();
    const std::optional<Status> again = Run();
    ASSERT_TRUE(again.has_value()) << what;
    EXPECT_EQ(*again, Status::kOk) << what << ": the next run must finish the job";
    EXPECT_EQ(testing::TreeDifference(Client(fs_), new_), "") << what;
    EXPECT_FALSE(HasJournal()) << what;
  }

  static int Scenario() { return std::get<0>(GetParam()); }

  MemoryFileSystem fs_;
  const Snapshot old_ = Expected(ScenarioAt(Scenario()).client);
  const Snapshot new_ = Expected(NewTree());
};

// What the fault loops below rely on: each patch uses the transform, and the patch from
// one old build takes an added file's source by content.
TEST_P(CrashSafety, ThePatchTakesTheExecutableStage) {
  Reset();
  OpenedPatch patch;
  std::string why;
  ASSERT_EQ(OpenPatch(fs_, "/p.ixo", &patch, &why), Status::kOk) << why;
  EXPECT_TRUE(std::any_of(patch.records.begin(), patch.records.end(),
                          [](const PatchRecord& r) { return r.transform == TransformKind::kExeProjection; }));
  if (Scenario() == 0) {
    EXPECT_TRUE(std::any_of(patch.records.begin(), patch.records.end(), [](const PatchRecord& r) {
      return r.path == "tools\\helper.bin" && r.kind == RecordKind::kDeltaFile && r.source == "bin\\engine.exe";
    }));
  }
}

TEST_P(CrashSafety, CrashOrPowerLossAtEveryOperation) {
  Reset();
  ASSERT_EQ(Run(), Status::kOk);
  ASSERT_EQ(Client(fs_), new_);
  const uint64_t operations = fs_.operations();
  int tried = 0;
  for (uint64_t k = 1; k <= operations; ++k) {
    for (int mode = 0; mode < 3; ++mode) {
      Reset();
      if (mode == 0) fs_.CrashBefore(k);
      else fs_.CrashAfter(k);
      ASSERT_FALSE(Run().has_value()) << "operation " << k << " was not reached";
      if (mode == 2) fs_.LosePower();
      const char* const kModes[] = {"crash before", "crash after", "power loss after"};
      ExpectRecoverable(std::string(kModes[mode]) + " operation " + std::to_string(k));
      ++tried;
      if (HasFailure()) return;
    }
  }
  std::printf("crash safety: %d fault points over %llu operations, all recovered\n", tried,
              static_cast<unsigned long long>(operations));
}

TEST_P(CrashSafety, FailureAtEveryOperationFailsCleanly) {
  Reset();
  ASSERT_EQ(Run(), Status::kOk);
  const uint64_t operations = fs_.operations();
  int tried = 0;
  for (FsError fault : {FsError::kDiskFull, FsError::kIoError, FsError::kAccessDenied}) {
    for (uint64_t k = 1; k <= operations; ++k) {
      Reset();
      fs_.FailAt(k, fault);
      const std::optional<Status> s = Run();
      ASSERT_TRUE(s.has_value());
      const std::string what = std::string(FsErrorName(fault)) + " at operation " + std::to_string(k);
      if (*s == Status::kOk) {
        // The fault hit an operation the run could do without (a probe, a clean-up).
        EXPECT_EQ(testing::TreeDifference(Client(fs_), new_), "") << what;
      } else if (!HasJournal()) {
        EXPECT_EQ(Client(fs_), old_) << what << ": a failed run without a journal must leave build N";
      }
      ExpectRecoverable(what);
      ++tried;
      if (HasFailure()) return;
    }
  }
  std::printf("failure injection: %d fault points, all failed cleanly and recovered\n", tried);
}

TEST_P(CrashSafety, WriteFaultsWhileStagingLeaveBuildN) {
  for (FsError fault : {FsError::kDiskFull, FsError::kIoError}) {
    Reset();
    fs_.FailWritesWith(fault);
    const std::optional<Status> s = Run();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, fault == FsError::kDiskFull ? Status::kDiskFull : Status::kCannotCreateFile);
    EXPECT_EQ(Client(fs_), old_);
    EXPECT_FALSE(HasJournal());
  }
}

TEST_P(CrashSafety, JournalOfAnotherPatchIsNotTakenOver) {
  Reset();
  fs_.AddFile("/c/cache/ixopatch.journal", std::string("IXOJRNL1") + std::string(32, '\x01'));
  EXPECT_EQ(Run(), Status::kOldFileMismatch);
  EXPECT_EQ(Client(fs_), old_);
}

std::string ScenarioName(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
  const char* const kNames[] = {"OneOldBuild", "SeveralOldBuilds", "RepairOfDamagedAndMissingFiles"};
  return std::string(kNames[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "_SecondThread" : "");
}

INSTANTIATE_TEST_SUITE_P(Patches, CrashSafety, ::testing::Combine(::testing::Range(0, 3), ::testing::Bool()),
                         ScenarioName);

}  // namespace
}  // namespace ixo::engine
