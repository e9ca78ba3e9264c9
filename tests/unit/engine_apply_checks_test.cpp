// Apply's checks before the first change, and what a run leaves behind when it fails:
// every failure has its result code, names the file, and leaves the client untouched.
#include <gtest/gtest.h>

#include <functional>

#include "apply/journal.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

class ApplyChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    patch_ = testing::BuildPatchBytes(testing::FixtureOld(), testing::FixtureNew());
    ASSERT_FALSE(patch_.empty());
    testing::LoadIntoMemory(&fs_, "/c", testing::FixtureOld());
    fs_.AddFile("/p.ixo", patch_);
  }
  Status Apply() {
    ApplyOptions opt{"/c", "/p.ixo", "/c/cache"};
    return ApplyPatch(fs_, opt, progress_);
  }
  std::map<std::string, std::string> Client() { return fs_.Snapshot("/c"); }

  std::string patch_;
  MemoryFileSystem fs_;
  testing::SilentProgress progress_;
};

TEST_F(ApplyChecks, FailuresBeforeTheFirstChange) {
  struct Case {
    const char* why;
    std::function<void(MemoryFileSystem&)> setup;
    Status status;
    const char* named;  // the error message names this
  };
  const Case cases[] = {
      {"old file missing", [](MemoryFileSystem& fs) { fs.Remove("/c/game.exe"); }, Status::kOldFileNotFound, "game.exe"},
      {"rename source missing", [](MemoryFileSystem& fs) { fs.Remove("/c/data/level1.dat"); }, Status::kOldFileNotFound,
       "level1.dat"},
      {"old file edited, same size",
       [](MemoryFileSystem& fs) { fs.AddFile("/c/data/level1.dat", "level one, first editioN"); },
       Status::kOldFileMismatch, "level1.dat"},
      {"old file of another size", [](MemoryFileSystem& fs) { fs.AddFile("/c/game.exe", "short"); },
       Status::kOldFileMismatch, "game.exe"},
      // A delta's source is confirmed through the file it makes, at staging.
      {"delta source edited, same size",
       [](MemoryFileSystem& fs) { fs.AddFile("/c/bin/tool.dll", std::string(700, 'd') + "odd code" + std::string(900, 'e')); },
       Status::kOldFileMismatch, "tool.dll"},
      {"target held by another process", [](MemoryFileSystem& fs) { fs.SetInUse("/c/game.exe", true); },
       Status::kWriteDenied, "game.exe"},
      {"file to remove held by another process", [](MemoryFileSystem& fs) { fs.SetInUse("/c/data/old.txt", true); },
       Status::kWriteDenied, "old.txt"},
      // Used to pass the checks (read-only targets were not probed) and fail in the commit.
      {"read-only target held by another process", [](MemoryFileSystem& fs) { fs.SetInUse("/c/docs/readme.txt", true); },
       Status::kWriteDenied, "readme.txt"},
      {"a folder where a new file goes", [](MemoryFileSystem& fs) { fs.AddFolder("/c/data/new.txt"); },
       Status::kCannotCreateFile, "new.txt"},
      {"a file where a new folder goes", [](MemoryFileSystem& fs) { fs.AddFile("/c/fresh", "in the way"); },
       Status::kCannotCreateFile, "fresh"},
      {"a file on the way to a new file", [](MemoryFileSystem& fs) { fs.AddFile("/c/data/levels", "in the way"); },
       Status::kCannotCreateFile, "levels"},
      // Used to go wrong: the files to remove were gone before the first rename failed (38),
      // and every rerun then missed them (15).
      {"the staging folder on another volume (a cache folder that is a junction to another drive)",
       [](MemoryFileSystem& fs) {
         fs.AddFile("/c/cache/ixopatch1040.exe", "the next patcher");
         fs.SetVolume("/c/cache", 1);
       },
       Status::kCannotCreateFile, "different volumes"},
      {"a folder that receives new files on another volume (a mount point)",
       [](MemoryFileSystem& fs) { fs.SetVolume("/c/data", 2); }, Status::kCannotCreateFile, "/c/data"},
      {"not enough disk space", [](MemoryFileSystem& fs) { fs.SetFreeSpace(100); }, Status::kDiskFull, "space"},
      {"patch file missing", [](MemoryFileSystem& fs) { fs.Remove("/p.ixo"); }, Status::kCannotOpenPatch, "patch"},
  };
  for (const Case& c : cases) {
    fs_ = MemoryFileSystem();
    SetUp();
    c.setup(fs_);
    const auto before = Client();
    EXPECT_EQ(Apply(), c.status) << c.why;
    EXPECT_NE(progress_.lastError.find(c.named), std::string::npos) << c.why << ": " << progress_.lastError;
    EXPECT_EQ(Client(), before) << c.why << ": the client must be left as it was";
  }
}

TEST_F(ApplyChecks, WriteFaultsWhileStagingLeaveTheClientAsItWas) {
  const std::pair<FsError, Status> faults[] = {
      {FsError::kDiskFull, Status::kDiskFull},
      {FsError::kIoError, Status::kCannotCreateFile},
      {FsError::kAccessDenied, Status::kWriteDenied},
  };
  for (const auto& [fault, status] : faults) {
    fs_ = MemoryFileSystem();
    SetUp();
    const auto before = Client();
    fs_.FailWritesWith(fault);
    EXPECT_EQ(Apply(), status) << FsErrorName(fault);
    EXPECT_EQ(Client(), before) << FsErrorName(fault);
  }
}

TEST_F(ApplyChecks, ReadOnlyTargetIsReplacedAndKeepsItsAttribute) {
  ASSERT_EQ(Apply(), Status::kOk) << progress_.lastError;
  EXPECT_TRUE(fs_.IsReadOnly("/c/docs/readme.txt"));
  EXPECT_EQ(Client().at("docs/readme.txt"), "[ro]read me, revised");
}

TEST_F(ApplyChecks, PartlyUpdatedClientIsFinishedAndUpdatedClientLeftAlone) {
  // Some files already carry their new content (an earlier run, a manual copy).
  fs_.AddFile("/c/game.exe", testing::FixtureNew().at("game.exe"));
  fs_.Remove("/c/data/old.txt");
  ASSERT_EQ(Apply(), Status::kOk) << progress_.lastError;
  const auto updated = Client();
  EXPECT_EQ(updated.count("data/old.txt"), 0u);
  EXPECT_EQ(updated.at("game.exe"), testing::FixtureNew().at("game.exe"));
  const uint64_t opsBefore = fs_.operations();
  fs_.FailWritesWith(FsError::kIoError);  // a run that writes anything would now fail
  EXPECT_EQ(Apply(), Status::kOk) << "a client already at N+1: " << progress_.lastError;
  EXPECT_EQ(Client(), updated);
  EXPECT_GT(fs_.operations(), opsBefore);
}

TEST_F(ApplyChecks, CheckReportsEachFileAndChangesNothing) {
  fs_.AddFile("/c/game.exe", testing::FixtureNew().at("game.exe"));  // already updated
  fs_.AddFile("/c/data/level1.dat", "changed by the player");        // modified
  fs_.Remove("/c/empty.cfg");                                          // missing
  fs_.AddFile("/c/bin/tool.dll", std::string(700, 'd') + "odd code" + std::string(900, 'e'));  // same size
  const auto before = Client();
  std::vector<PatchRecord> records;
  std::vector<FileState> states;
  EXPECT_EQ(CheckPatch(fs_, "/c", "/p.ixo", &records, &states, progress_), Status::kOldFileMismatch);
  ASSERT_EQ(records.size(), states.size());
  std::map<std::string, FileState> byPath;
  for (size_t i = 0; i < records.size(); ++i) byPath[records[i].path] = states[i];
  EXPECT_EQ(byPath.at("game.exe"), FileState::kAlreadyUpdated);
  EXPECT_EQ(byPath.at("data\\levels\\level1.dat"), FileState::kModified);
  EXPECT_EQ(byPath.at("bin\\tool.dll"), FileState::kModified) << "found by decoding what it would make";
  EXPECT_EQ(byPath.at("empty.cfg"), FileState::kReady) << "an empty old file is replaced whole";
  EXPECT_EQ(byPath.at("docs\\readme.txt"), FileState::kReady);
  EXPECT_EQ(Client(), before);
}

// The same on disk, as "ixotool apply --staging" meets it: a staging folder on another file
// system (/dev/shm, a tmpfs) is refused before the first change, and the staging folder
// on the client's file system then works.
TEST(ApplyChecksOnDisk, StagingOnAnotherFileSystemIsRefusedBeforeAnyChange) {
  testing::TempDir dir;
  struct stat client, shm;
  if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &client) != 0 || shm.st_dev == client.st_dev) {
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  testing::TempDir other("/dev/shm");
  testing::WriteTree(dir.path() / "client", testing::FixtureOld());
  const std::string patch = testing::BuildPatchBytes(testing::FixtureOld(), testing::FixtureNew());
  ASSERT_FALSE(patch.empty());
  std::ofstream(dir / "p.ixo", std::ios::binary) << patch;
  const std::unique_ptr<FileSystem> fs = MakeNativeFileSystem();
  testing::SilentProgress progress;

  EXPECT_EQ(ApplyPatch(*fs, ApplyOptions{dir / "client", dir / "p.ixo", other / "staging"}, progress),
            Status::kCannotCreateFile);
  EXPECT_NE(progress.lastError.find("different volumes"), std::string::npos) << progress.lastError;
  EXPECT_EQ(testing::TreeDifference(testing::ReadTree(dir.path() / "client"), testing::FixtureOld()), "");
  EXPECT_FALSE(std::filesystem::exists(other / "staging")) << "the empty staging folder stays behind";

  EXPECT_EQ(ApplyPatch(*fs, ApplyOptions{dir / "client", dir / "p.ixo", dir / "client/.ixopatch-staging"}, progress),
            Status::kOk)
      << progress.lastError;
  EXPECT_EQ(testing::TreeDifference(testing::ReadTree(dir.path() / "client"), testing::FixtureNew()), "");
}

// The commit gives every old file it replaces or removes a second name in the staging
// folder and removes those after it: the old content must come out of the client, stay
// whole under any name the player gave it (the inode is never written), and leave nothing
// behind, also when an interrupted run left such names.
TEST(ApplyChecksOnDisk, OldFilesTheCommitReplacesAreGoneAfterItAndLeftoversCleared) {
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "client", testing::FixtureOld());
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_hard_link(dir / "client/game.exe", dir / "outside/game.exe");
  std::filesystem::create_hard_link(dir / "client/data/old.txt", dir / "outside/old.txt");
  const std::string patch = testing::BuildPatchBytes(testing::FixtureOld(), testing::FixtureNew());
  ASSERT_FALSE(patch.empty());
  std::ofstream(dir / "p.ixo", std::ios::binary) << patch;
  const std::unique_ptr<FileSystem> fs = MakeNativeFileSystem();
  testing::SilentProgress progress;
  const ApplyOptions opt{dir / "client", dir / "p.ixo", dir / "client/.ixopatch-staging"};
  // A run that stopped after its journal was gone, before its clean-up.
  std::filesystem::create_directories(dir / "client/.ixopatch-staging");
  std::ofstream(dir.path() / "client/.ixopatch-staging/5.old") << "stale";

  ASSERT_EQ(ApplyPatch(*fs, opt, progress), Status::kOk) << progress.lastError;
  EXPECT_EQ(testing::TreeDifference(testing::ReadTree(dir.path() / "client"), testing::FixtureNew()), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "client/.ixopatch-staging"));
  EXPECT_EQ(testing::ReadTree(dir.path() / "outside"),
            (testing::TreeSpec{{"game.exe", testing::FixtureOld()["game.exe"]}, {"old.txt", "to be removed"}}));

  // A run that stopped after its journal and its first second names: the client is updated
  // already, and finishing the run clears the staging folder.
  std::filesystem::create_directories(dir / "client/.ixopatch-staging");
  Digest digest;
  std::copy(patch.end() - 32, patch.end(), digest.begin());
  ASSERT_EQ(WriteJournal(*fs, dir / "client/.ixopatch-staging/ixopatch.journal", digest), FsError::kOk);
  for (const char* name : {"0.old", "3.old"}) std::ofstream(dir.path() / "client/.ixopatch-staging" / name) << "stale";
  ASSERT_EQ(ApplyPatch(*fs, opt, progress), Status::kOk) << progress.lastError;
  EXPECT_FALSE(std::filesystem::exists(dir / "client/.ixopatch-staging"));
  EXPECT_EQ(testing::TreeDifference(testing::ReadTree(dir.path() / "client"), testing::FixtureNew()), "");
}

}  // namespace
}  // namespace ixo::engine
