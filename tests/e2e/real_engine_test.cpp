// The real patcher with the real engine (bin\patchw32.dll, assembled by "ixotool
// make-patcher") on sample client builds 1022 and 1031: a patch that lands byte for byte,
// a second run that changes nothing, the checks that stop a patch before its first change
// (a damaged or missing client file, a file held by another program, a full disk, a file
// of the player's in a folder that becomes a file), and a window closed in the middle of
// the patch, after which the same patcher finishes the job.
// The fixtures come from fixtures/make_fixtures.sh (the ctest fixture e2e_fixtures_make).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "patch_run_support.h"
#include "real_engine_support.h"
#include "resource_ids.h"

namespace {

using e2e::Box;
using e2e::Lines;
using e2e::Process;
using e2e::TempDir;
using e2e::real::Tree;

const char kPatcher[] = "patcher\\ixopatch1031.exe";
const char kBigPatcher[] = "big-patcher\\ixopatch1031.exe";  // 1031 plus a 64 MiB pack
const char kOldBuild[] = "samples\\1022";
const char kNewBuild[] = "samples\\1031";
const char kBigNewBuild[] = "big\\1031";
const char kBigPack[] = "data\\packs\\music.pak";
const char kReshapedPatcher[] = "reshaped-patcher\\ixopatch1031.exe";  // data\arena: a folder, then a file
const char kReshapedOldBuild[] = "reshaped\\1022";
const char kReshapedNewBuild[] = "reshaped\\1031";
const char kSuccessText[] = "IXO client upgraded from 1022 to 1031.";

const Lines kRunStart = {"starting", "Applying patch", "extracting embedded files", "loading .dll",
                         "patching the client"};

// What the patcher leaves in the cache folder, and the only thing a finished or refused
// patch may leave there: no staged file, no journal.
const std::set<std::string> kPayload = {"IXO1022-1031.rtp", "patchw32.dll"};

// Besides the engine's work a run writes only these: the extracted payload and the log.
Tree ClientPart(const Tree& tree) { return e2e::real::Without(tree, {"cache", "patch_log.log"}); }

std::vector<Box> FailureBoxes(const std::string& text) {
  return {e2e::ErrorBox("Error applying patch", text), e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)};
}

size_t IndexOf(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::FileExists(e2e::real::FixturePath(kPatcher)))
        << "no fixtures in " << e2e::real::FixtureDir() << ": ctest makes them first (fixture e2e_fixtures_make)";
    Fresh();
  }

  // The client folder back at build 1022 (a copy of the sample build, or of `build`).
  void Fresh(const char* build = kOldBuild) {
    e2e::RemoveTree(client());
    ASSERT_TRUE(e2e::real::CopyTree(e2e::real::FixturePath(build), client()));
  }

  std::string client() const { return dir_ / clientName_; }
  std::string cache() const { return client() + "\\cache"; }
  std::string journal() const { return cache() + "\\ixopatch.journal"; }

  e2e::RunOutcome Run(const char* patcher = kPatcher) {
    Process p(e2e::real::FixturePath(patcher), e2e::PathCommandLine(client()));
    EXPECT_TRUE(p.started());
    return e2e::RunToEnd(p);
  }

  Lines LogLines() const {
    std::optional<std::string> log = e2e::ReadFileText(client() + "\\patch_log.log");
    return log ? e2e::SplitLines(*log) : Lines{"(no log file)"};
  }

  // A failed run: its boxes, its raw result logged, the engine's failure naming `file`
  // as the last line before it, and nothing changed in the client.
  void ExpectRefused(const e2e::RunOutcome& run, int code, const std::string& text, const std::string& file,
                     const Tree& before) {
    EXPECT_EQ(run.boxes, FailureBoxes(text));
    EXPECT_EQ(run.exitCode, 0u);
    const Lines view = e2e::SplitLines(run.window.view);
    const size_t result = IndexOf(view, "RTPatchApply returned " + std::to_string(code));
    ASSERT_LT(result, view.size()) << run.window.view;
    ASSERT_GT(result, kRunStart.size());
    EXPECT_NE(view[result - 1].find(file), std::string::npos) << "the engine's failure does not name " << file
                                                              << ": " << view[result - 1];
    EXPECT_EQ(e2e::real::TreeDifferences(before, ClientPart(e2e::real::ReadTree(client()))), "");
    EXPECT_EQ(e2e::real::FolderNames(cache()), kPayload);
  }

  TempDir dir_;
  std::string clientName_ = "client";
};

TEST_F(RealEngine, PatchedClientIsTheNewBuildByteForByteAndTheLogHoldsTheEngineLines) {
  const Tree oldBuild = e2e::real::ReadTree(client());
  const Tree newBuild = e2e::real::ReadTree(e2e::real::FixturePath(kNewBuild));
  const std::set<std::string> written = e2e::real::WrittenFiles(oldBuild, newBuild);
  const std::set<std::string> removed = e2e::real::RemovedFiles(oldBuild, newBuild);
  ASSERT_GE(written.size(), 10u) << "the sample builds should differ in many files";
  ASSERT_GE(removed.size(), 1u);
  // The next patcher of a chain, as a launcher leaves it in the cache folder.
  const e2e::Bytes nextPatcher = e2e::ToBytes("the next patcher");
  ASSERT_TRUE(e2e::WriteFileBytes(cache() + "\\ixopatch1040.exe", nextPatcher));

  const uint64_t start = e2e::NowTicks();
  const e2e::RunOutcome run = Run();
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
  EXPECT_EQ(run.exitCode, 0u);

  // compiled.code got the run's fresh time in all three stamps (read first: reading its
  // bytes below moves the access time).
  const std::optional<e2e::FileTimes> times = e2e::ReadFileTimes(client() + "\\script\\compiled.code");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->created, times->written);
  EXPECT_EQ(times->accessed, times->written);
  EXPECT_GE(times->written + 20000000ull, start) << "compiled.code was not touched by the run";

  // Every file and folder of build 1031 (empty folders, read-only attributes), nothing else.
  EXPECT_EQ(e2e::real::TreeDifferences(ClientPart(newBuild), ClientPart(e2e::real::ReadTree(client()))), "");
  std::set<std::string> cacheNames = kPayload;
  cacheNames.insert("ixopatch1040.exe");
  EXPECT_EQ(e2e::real::FolderNames(cache()), cacheNames);
  EXPECT_EQ(e2e::ReadFileBytes(cache() + "\\ixopatch1040.exe"), nextPatcher);

  // The log file holds what the window showed: the run's lines, the engine's, the end.
  const Lines view = e2e::SplitLines(run.window.view);
  EXPECT_EQ(LogLines(), view);
  ASSERT_GT(view.size(), kRunStart.size() + 6);
  EXPECT_EQ(Lines(view.begin(), view.begin() + kRunStart.size()), kRunStart);
  EXPECT_EQ(view[kRunStart.size()], "opening patch " + cache() + "\\IXO1022-1031.rtp");
  EXPECT_EQ(view[kRunStart.size() + 1], "Searching for Systems to Update...");
  EXPECT_TRUE(StartsWith(view[view.size() - 4], "patch applied: ")) << view[view.size() - 4];
  EXPECT_EQ(Lines(view.end() - 3, view.end()),
            (Lines{"RTPatchApply returned 0", "updating timestamp on compiled.code", "done"}));
  // Each written file is named once (its id 7 report), after the engine says how many.
  const size_t writing = IndexOf(view, "writing " + std::to_string(written.size()) + " files");
  ASSERT_LT(writing, view.size()) << run.window.view;
  std::set<std::string> named;
  std::set<std::string> removedLines;
  for (size_t i = writing + 1; i < view.size(); ++i) {
    if (written.count(view[i])) {
      EXPECT_TRUE(named.insert(view[i]).second) << "named twice: " << view[i];
    }
    if (StartsWith(view[i], "removed: ")) removedLines.insert(view[i].substr(9));
  }
  EXPECT_EQ(named, written);
  EXPECT_EQ(removedLines, removed);
  EXPECT_EQ(run.window.fileCount, std::to_string(written.size()) + "/" + std::to_string(written.size()));
  EXPECT_EQ(run.window.totalBar, 100);
}

// A client under "Program Files": the engine gets the folder and the patch path as two
// quoted paths, and neither may be cut at a blank.
TEST_F(RealEngine, ClientFolderWithBlanksIsPatched) {
  clientName_ = "Program Files\\IXO Online";
  Fresh();
  const e2e::RunOutcome run = Run();
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
  const Tree newBuild = e2e::real::ReadTree(e2e::real::FixturePath(kNewBuild));
  EXPECT_EQ(e2e::real::TreeDifferences(ClientPart(newBuild), ClientPart(e2e::real::ReadTree(client()))), "");
  const Lines view = e2e::SplitLines(run.window.view);
  EXPECT_LT(IndexOf(view, "opening patch " + cache() + "\\IXO1022-1031.rtp"), view.size()) << run.window.view;
}

// The engine finds every file already at its new content: it succeeds, writes nothing and
// says so per file; the patcher re-extracts the same payload and touches compiled.code.
TEST_F(RealEngine, SecondRunOnAPatchedClientSucceedsAndChangesNothing) {
  const e2e::RunOutcome first = Run();
  ASSERT_EQ(first.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
  const Tree patched = e2e::real::Without(e2e::real::ReadTree(client()), {"patch_log.log"});

  const e2e::RunOutcome second = Run();
  EXPECT_EQ(second.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
  EXPECT_EQ(second.exitCode, 0u);
  EXPECT_EQ(e2e::real::TreeDifferences(patched, e2e::real::Without(e2e::real::ReadTree(client()), {"patch_log.log"})),
            "");

  const Tree oldBuild = e2e::real::ReadTree(e2e::real::FixturePath(kOldBuild));
  const Lines view = e2e::SplitLines(second.window.view);
  for (const std::string& file : e2e::real::WrittenFiles(ClientPart(oldBuild), ClientPart(patched))) {
    EXPECT_LT(IndexOf(view, "already up to date: " + file), view.size()) << file;
    EXPECT_EQ(IndexOf(view, file), view.size()) << "written again: " << file;
  }
  EXPECT_EQ(second.window.fileCount, "") << "no file was announced for writing";
  EXPECT_LT(IndexOf(view, "RTPatchApply returned 0"), view.size());
}

const char kMismatchText[] = "Could not patch the file because the size or checksum of the file is invalid";
const char kMissingText[] = "Old file not found, the patcher did not find the file it was trying to update";

// A client file that is not what build 1022 shipped stops the patch during the engine's
// checks, before anything is written, and the failure names the file.
TEST_F(RealEngine, DamagedOrMissingClientFileStopsThePatchBeforeAnyChange) {
  struct Case {
    const char* what;
    const char* file;
    int code;
    const char* text;
    bool remove;
    size_t at;    // damage: the byte at this offset flipped,
    bool append;  // or one byte appended
  };
  const Case cases[] = {
      {"player grew a pack by one byte", "data\\packs\\world.pak", 36, kMismatchText, false, 0, true},
      {"one byte changed, same size: only the checksum tells", "tolm.dll", 36, kMismatchText, false, 4096, false},
      {"the read-only licence edited", "licence.txt", 36, kMismatchText, false, 0, false},
      {"a file the patch rewrites deleted", "script\\compiled.code", 15, kMissingText, true, 0, false},
      {"the source of a moved file deleted", "data\\maps\\map03.dat", 15, kMissingText, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const std::string path = client() + "\\" + c.file;
    if (c.remove) {
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      ASSERT_TRUE(DeleteFileA(path.c_str()));
    } else {
      const DWORD attributes = GetFileAttributesA(path.c_str());
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      std::optional<e2e::Bytes> bytes = e2e::ReadFileBytes(path);
      ASSERT_TRUE(bytes && bytes->size() > c.at);
      if (c.append) bytes->push_back('!');
      else (*bytes)[c.at] ^= 0x5A;
      ASSERT_TRUE(e2e::WriteFileBytes(path, *bytes));
      SetFileAttributesA(path.c_str(), attributes);
    }
    const Tree before = ClientPart(e2e::real::ReadTree(client()));
    ExpectRefused(Run(), c.code, c.text, c.file, before);
  }
}

const char kCannotCreateText[] =
    "PATCH was unable to open the named file. It was attempting to open this file to \t\t\t\t\tcreate a file for "
    "the updated version of the system. This can be caused by a disk\t\t\t\t\tor network error or if a directory "
    "exists by the same name as the file that PATCH is trying to open.";

// A folder of build 1022 that build 1031 turns into a file gives way once the patch's
// removals have emptied it. A file of the player's in it stops the patch before its first
// change (it used to be found in the commit, half done), and once the player moves it
// away the same patcher finishes.
TEST_F(RealEngine, FolderThatBecomesAFileGivesWayOnlyWithNothingOfThePlayersInIt) {
  Fresh(kReshapedOldBuild);
  const std::string mine = client() + "\\data\\arena\\lights\\mine.txt";
  ASSERT_TRUE(e2e::WriteFileText(mine, "the player's"));
  const Tree before = ClientPart(e2e::real::ReadTree(client()));
  ExpectRefused(Run(kReshapedPatcher), 18, kCannotCreateText, "data\\arena", before);

  ASSERT_TRUE(DeleteFileA(mine.c_str()));
  const e2e::RunOutcome run = Run(kReshapedPatcher);
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
  const Tree newBuild = e2e::real::ReadTree(e2e::real::FixturePath(kReshapedNewBuild));
  EXPECT_EQ(e2e::real::TreeDifferences(ClientPart(newBuild), ClientPart(e2e::real::ReadTree(client()))), "");
  EXPECT_EQ(e2e::real::FolderNames(cache()), kPayload);
}

// The client's cache folder, where the engine stages the new files, leads to another volume:
// on Windows a junction to another drive, here a symbolic link to /dev/shm (a tmpfs) that the
// fixture made. Used to go wrong: the engine removed files before its first rename failed
// (38), and every run after that missed them (15). Now each run stops before the first
// change, with 18 and the reason.
TEST_F(RealEngine, CacheFolderOnAnotherVolumeStopsThePatchBeforeAnyChange) {
  if (!e2e::FileExists(e2e::real::FixturePath("other-volume\\elsewhere"))) {
    GTEST_SKIP() << "no cache folder on another file system: /dev/shm is on the fixtures' file system";
  }
  const std::string linked = e2e::real::FixturePath("other-volume\\client");
  const Tree before = ClientPart(e2e::real::ReadTree(linked));
  for (const char* run : {"first run", "second run"}) {
    SCOPED_TRACE(run);
    Process p(e2e::real::FixturePath(kPatcher), e2e::PathCommandLine(linked));
    const e2e::RunOutcome outcome = e2e::RunToEnd(p);
    EXPECT_EQ(outcome.boxes, FailureBoxes(kCannotCreateText));
    const Lines view = e2e::SplitLines(outcome.window.view);
    const size_t result = IndexOf(view, "RTPatchApply returned 18");
    ASSERT_LT(result, view.size()) << outcome.window.view;
    EXPECT_NE(view[result - 1].find("lie on different volumes"), std::string::npos) << view[result - 1];
    EXPECT_EQ(e2e::real::TreeDifferences(before, ClientPart(e2e::real::ReadTree(linked))), "");
    EXPECT_EQ(e2e::real::FolderNames(linked + "\\cache"), kPayload);
  }
}

const char kInUseText[] = "This error is usually caused by a write permission error. This file may be locked or in use.";

struct HeldCase {
  const char* what;
  const char* file;
  bool readOnly;  // made read-only first, as a player or a tool may leave it
  DWORD share;    // how the holder shares the file
};

// A file that the patch must read, replace or remove, held open without sharing by another
// program (an anti-virus, a second client): 38 before the first change, naming the file.
class RealEngineHeld : public RealEngine {
 protected:
  void ExpectRefusedWhileHeld(const HeldCase& c) {
    SCOPED_TRACE(c.what);
    Fresh();
    const std::string path = client() + "\\" + c.file;
    if (c.readOnly) {
      ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    const Tree before = ClientPart(e2e::real::ReadTree(client()));
    e2e::real::HeldFile held(path, c.share);
    ASSERT_TRUE(held.held()) << "error " << GetLastError();
    const e2e::RunOutcome run = Run();
    held.Release();
    ExpectRefused(run, 38, kInUseText, c.file, before);
    EXPECT_FALSE(e2e::FileExists(journal()));
  }
};

TEST_F(RealEngineHeld, FileThePatchReadsReplacesOrRemovesStopsThePatchBeforeAnyChange) {
  const HeldCase cases[] = {
      {"a pack the patch rewrites", "data\\packs\\world.pak", false, 0},
      {"a pack the patch rewrites, held by a reader that shares reading", "data\\packs\\world.pak", false,
       FILE_SHARE_READ},
      {"a map the patch removes", "data\\maps\\map02.dat", false, 0},
      {"a map the patch removes, held by a reader that shares reading", "data\\maps\\map02.dat", false,
       FILE_SHARE_READ},
      {"the read-only licence the patch rewrites", "licence.txt", false, 0},
  };
  for (const HeldCase& c : cases) ExpectRefusedWhileHeld(c);
}

// Used to go wrong: the failure named the moved file's new path ("cannot examine
// 'data\maps\legacy\map03_old.dat'"), a file the player does not even have, instead of
// the held source.
TEST_F(RealEngineHeld, HeldSourceOfAMovedFileIsTheFileTheFailureNames) {
  ExpectRefusedWhileHeld({"the source of a moved file", "data\\maps\\map03.dat", false, 0});
}

// Used to go wrong: a read-only file was not probed for use, so the engine staged every
// file, wrote the journal, cleared the attribute and only then failed to remove or replace
// it: 38 with the patch half applied instead of 38 before the first change. The reader that
// shares reading is the common case (the patch can read the old file, not replace it).
TEST_F(RealEngineHeld, HeldReadOnlyFileStopsThePatchBeforeAnyChange) {
  const HeldCase cases[] = {
      {"a read-only map the patch removes", "data\\maps\\map02.dat", true, 0},
      {"the read-only licence the patch rewrites, held by a reader that shares reading", "licence.txt", false,
       FILE_SHARE_READ},
  };
  for (const HeldCase& c : cases) ExpectRefusedWhileHeld(c);
}

// A held read-only file stops the run; the same patcher run again once the holder lets go
// must finish the patch.
TEST_F(RealEngineHeld, HeldReadOnlyFileFailsWith38AndTheRerunAfterItsReleaseFinishes) {
  {
    e2e::real::HeldFile held(client() + "\\licence.txt", FILE_SHARE_READ);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(Run().boxes, FailureBoxes(kInUseText));
  }
  const e2e::RunOutcome rerun = Run();
  EXPECT_EQ(rerun.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
  const Tree newBuild = e2e::real::ReadTree(e2e::real::FixturePath(kNewBuild));
  EXPECT_EQ(e2e::real::TreeDifferences(ClientPart(newBuild), ClientPart(e2e::real::ReadTree(client()))), "");
  EXPECT_EQ(e2e::real::FolderNames(cache()), kPayload);
}

// The client lies on a small tmpfs that the fixture mounted (as root). A filler leaves room
// for the extracted payload and `room` bytes more: less than the new files need, or enough
// for them until another program fills the disk while the engine writes them (the write
// fails with disk full, and the files written so far go again).
TEST_F(RealEngine, TooLittleDiskSpaceStopsThePatchBeforeAnyChange) {
  const std::string disk = e2e::real::FixturePath("small-disk");
  if (!e2e::FileExists(disk + "\\mounted")) {
    GTEST_SKIP() << "no small filesystem at " << disk
                 << ": make_fixtures.sh mounts a tmpfs there only when run as root";
  }
  const uint64_t payload = e2e::ReadFileBytes(e2e::real::FixturePath("patcher\\IXO1022-1031.rtp"))->size() +
                           e2e::ReadFileBytes(e2e::BinPath("patchw32.dll"))->size();
  struct Case {
    const char* what;
    uint64_t room;
    bool filledWhileWriting;
  };
  const Case cases[] = {
      {"no room at all beyond the payload", 256 << 10, false},
      {"room for some new files, not for all", 4 << 20, false},
      {"room for all, then the disk filled while the files are written", 14 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::real::ScratchFolder scratch(disk, "run");
    const std::string small = scratch.path() + "\\client";
    ASSERT_TRUE(e2e::real::CopyTree(e2e::real::FixturePath(kOldBuild), small));
    // Pages of the payload and the log, rounded up, and a page of slack.
    const uint64_t leave = ((payload + 3 * 4096) & ~uint64_t{4095}) + 4096 + c.room;
    ASSERT_TRUE(e2e::real::FillDiskLeaving(scratch.path() + "\\filler", leave))
        << e2e::real::FreeBytes(scratch.path()) << " bytes free";
    const Tree before = ClientPart(e2e::real::ReadTree(small));
    Process p(e2e::real::FixturePath(kPatcher), e2e::PathCommandLine(small));
    if (c.filledWhileWriting) {
      HWND window = e2e::FindProgressWindow(p.pid(), 20000);
      ASSERT_TRUE(window);
      ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ControlText(window, IDC_CURRENT_FILE) != ""; }, 60000));
      // Takes whatever is free; its last write fails once the disk is full.
      e2e::real::FillDiskLeaving(scratch.path() + "\\filler2", 0);
    }
    const e2e::RunOutcome run = e2e::RunToEnd(p);
    EXPECT_EQ(run.boxes, FailureBoxes("Insufficient Disk Space to Apply Patch "));
    const Lines view = e2e::SplitLines(run.window.view);
    EXPECT_LT(IndexOf(view, "RTPatchApply returned 29"), view.size()) << run.window.view;
    EXPECT_EQ(e2e::real::TreeDifferences(before, ClientPart(e2e::real::ReadTree(small))), "");
    EXPECT_EQ(e2e::real::FolderNames(small + "\\cache"), kPayload);
  }
}

// --- The window closed in the middle of the patch ----------------------------------------

class RealEngineClosed : public RealEngine {
 protected:
  // Waits until the engine writes the 64 MiB pack, part of it done.
  static bool WaitForBigPackHalfWritten(HWND window) {
    return e2e::WaitFor(
        [&] {
          if (e2e::ControlText(window, IDC_CURRENT_FILE) != kBigPack) return false;
          const int pos = e2e::ProgressPos(window, IDC_FILE_PROGRESS);
          return pos > 0 && pos < 100;
        },
        60000);
  }

  // The same patcher again: it finishes the job, and the client is build 1031.
  void ExpectRerunFinishes(const std::string& firstLine) {
    const e2e::RunOutcome rerun = Run(kBigPatcher);
    EXPECT_EQ(rerun.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
    const Tree newBuild = ClientPart(e2e::real::ReadTree(e2e::real::FixturePath(kBigNewBuild)));
    EXPECT_EQ(e2e::real::TreeDifferences(newBuild, ClientPart(e2e::real::ReadTree(client()))), "");
    EXPECT_EQ(e2e::real::FolderNames(cache()), kPayload);
    if (!firstLine.empty()) {
      const Lines view = e2e::SplitLines(rerun.window.view);
      EXPECT_LT(IndexOf(view, firstLine), view.size()) << rerun.window.view;
    }
  }

  // The closed run ended at once, without a box and without the engine's result.
  void ExpectEndedByTheClose(Process& p) {
    EXPECT_EQ(p.WaitExit(), 0u);
    const Lines log = LogLines();
    for (const std::string& line : log) EXPECT_FALSE(StartsWith(line, "RTPatchApply returned")) << line;
  }
};

// Closed while the new files are staged: nothing in the client has changed yet, and the
// rerun writes what is missing (a half-written staged file is not trusted).
TEST_F(RealEngineClosed, WhileTheNewFilesAreWrittenLeavesBuild1022AndTheRerunFinishes) {
  const Tree before = ClientPart(e2e::real::ReadTree(client()));
  {
    Process p(e2e::real::FixturePath(kBigPatcher), e2e::PathCommandLine(client()));
    HWND window = e2e::FindProgressWindow(p.pid(), 20000);
    ASSERT_TRUE(window);
    ASSERT_TRUE(WaitForBigPackHalfWritten(window)) << "the engine never showed the big pack half written";
    PostMessageA(window, WM_CLOSE, 0, 0);
    ExpectEndedByTheClose(p);
  }
  EXPECT_EQ(e2e::real::TreeDifferences(before, ClientPart(e2e::real::ReadTree(client()))), "");
  EXPECT_FALSE(e2e::FileExists(journal()));
  EXPECT_GT(e2e::real::FolderNames(cache()).size(), kPayload.size()) << "nothing was staged before the close";
  ExpectRerunFinishes("");
}

// Closed after the journal, during the commit: a removal is held up by the driver's open
// handle (the engine retries a sharing violation for about a second), the close is posted
// and the handle let go; the close lands at the removal's report. The client is then
// neither build: the journal lets the rerun finish it.
TEST_F(RealEngineClosed, DuringTheCommitLeavesTheJournalAndTheRerunFinishes) {
  const std::string removed = client() + "\\data\\maps\\map02.dat";
  const std::optional<e2e::Bytes> oldBoot = e2e::ReadFileBytes(client() + "\\boot.ini");
  {
    Process p(e2e::real::FixturePath(kBigPatcher), e2e::PathCommandLine(client()));
    HWND window = e2e::FindProgressWindow(p.pid(), 20000);
    ASSERT_TRUE(window);
    // The checks are behind the engine once it writes files: holding the file now does not
    // stop the patch, it only holds up the removal.
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ControlText(window, IDC_CURRENT_FILE) != ""; }, 60000));
    e2e::real::HeldFile held(removed);
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::FileExists(journal()); }, 60000)) << "no journal was written";
    PostMessageA(window, WM_CLOSE, 0, 0);
    held.Release();
    ExpectEndedByTheClose(p);
  }
  EXPECT_TRUE(e2e::FileExists(journal()));
  EXPECT_FALSE(e2e::FileExists(removed)) << "the close should have come right after the removal";
  EXPECT_EQ(e2e::ReadFileBytes(client() + "\\boot.ini"), oldBoot) << "the commit went on past the close";
  ExpectRerunFinishes("finishing an interrupted run of this patch");
  EXPECT_FALSE(e2e::FileExists(journal()));
}

}  // namespace
