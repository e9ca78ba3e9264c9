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

// The engine's fixture, with an executable whose code moved: its record carries the
// executable stage's transform, so staging runs through the Unprojector too.
testing::TreeSpec OldTree() {
  testing::TreeSpec tree = testing::FixtureOld();
  tree["bin/engine.exe"] = testing::MovedExecutable(ImageKind::kPe32).first;
  return tree;
}
testing::TreeSpec NewTree() {
  testing::TreeSpec tree = testing::FixtureNew();
  tree["bin/engine.exe"] = testing::MovedExecutable(ImageKind::kPe32).second;
  return tree;
}

const std::string& ReferencePatch() {
  static const std::string bytes = testing::BuildPatchBytes(OldTree(), NewTree());
  return bytes;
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

class CrashSafety : public ::testing::Test {
 protected:
  void Reset() {
    fs_ = MemoryFileSystem();
    testing::LoadIntoMemory(&fs_, "/c", OldTree());
    fs_.AddFile("/p.ixo", ReferencePatch());
  }
  // The run's status, or nullopt when it "crashed".
  std::optional<Status> Run() {
    testing::SilentProgress progress;
    try {
      return ApplyPatch(fs_, ApplyOptions{"/c", "/p.ixo", "/c/cache"}, progress);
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

  MemoryFileSystem fs_;
  const Snapshot old_ = Expected(OldTree());
  const Snapshot new_ = Expected(NewTree());
};

// What the fault loops below rely on: the fixture's patch uses the transform.
TEST_F(CrashSafety, TheFixtureTakesTheExecutableStage) {
  Reset();
  OpenedPatch patch;
  std::string why;
  ASSERT_EQ(OpenPatch(fs_, "/p.ixo", &patch, &why), Status::kOk) << why;
  EXPECT_TRUE(std::any_of(patch.records.begin(), patch.records.end(),
                          [](const PatchRecord& r) { return r.transform == TransformKind::kExeProjection; }));
}

TEST_F(CrashSafety, CrashOrPowerLossAtEveryOperation) {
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

TEST_F(CrashSafety, FailureAtEveryOperationFailsCleanly) {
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

TEST_F(CrashSafety, WriteFaultsWhileStagingLeaveBuildN) {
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

TEST_F(CrashSafety, JournalOfAnotherPatchIsNotTakenOver) {
  Reset();
  fs_.AddFile("/c/cache/ixopatch.journal", std::string("IXOJRNL1") + std::string(32, '\x01'));
  EXPECT_EQ(Run(), Status::kOldFileMismatch);
  EXPECT_EQ(Client(fs_), old_);
}

}  // namespace
}  // namespace ixo::engine
