// The engine binding: loading "patchw32.dll" from the cache folder, the engine call with
// its command line and flag, the result codes and their messages, the refreshed time
// stamps of "script\compiled.code", and the callback through which the engine reports.
// The engine here is helper_dlls/stub_engine.cpp, scripted through the patch entry.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "patch_run_support.h"
#include "sentinel_support.h"

namespace {

using e2e::Box;
using e2e::Concat;
using e2e::Lines;
using e2e::Process;

const Lines kRunStart = {"starting", "Applying patch", "extracting embedded files", "loading .dll",
                         "patching the client"};

// Each run stands in a sentinel tree: whatever the engine reports or returns, nothing
// outside the client folder may change.
class EngineRun : public e2e::SentinelTest {
 protected:
  e2e::RunOutcome Run(const std::string& script, const std::string& engineDll = "stub_engine.dll") {
    Process p(Patcher(e2e::ScriptedEntries(script, engineDll)), e2e::PathCommandLine(client()));
    EXPECT_TRUE(p.started());
    return e2e::RunToEnd(p);
  }

  Lines LogFileLines() const { return e2e::LogFileLines(client()); }
};

TEST_F(EngineRun, SuccessfulRunLogsEveryStepInOrderAndEndsWithTheSuccessBox) {
  const e2e::RunOutcome run =
      Run("cb 22\n"
          "cb 1 text engine: patching 1 file\n"
          "cb 6 word 1\n"
          "cb 7 text data\\world.dat\n"
          "cb 5 word 0x8000\n"
          "cb 8\n"
          "result 0\n");
  const Lines expected =
      Concat(kRunStart, {"Searching for Systems to Update...", "engine: patching 1 file", "data\\world.dat",
                         "RTPatchApply returned 0", "updating timestamp on compiled.code", "done"});
  EXPECT_EQ(LogFileLines(), expected);
  EXPECT_EQ(e2e::SplitLines(run.window.view), expected);
  EXPECT_EQ(run.window.heading, "Patching IXO from 1022 to 1031");
  EXPECT_EQ(run.window.currentFile, "data\\world.dat");
  EXPECT_EQ(run.window.fileCount, "1/1");
  EXPECT_EQ(run.window.totalBar, 100);
  EXPECT_EQ(run.window.fileBar, 0);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0], e2e::PlainBox("Patch applied", "IXO client upgraded from 1022 to 1031."));
  EXPECT_EQ(run.exitCode, 0u);
}

TEST_F(EngineRun, EngineReceivesTheClientFolderThePatchFilePathAndFlagOne) {
  Run("result 0\n");
  const e2e::EngineRecord record = e2e::ReadEngineRecord(cache());
  ASSERT_TRUE(record.present) << "the engine was not called";
  EXPECT_EQ(record.commandLine, "\"" + client() + "\" \"" + client() + "\\cache\\" + e2e::kPatchEntry + "\"");
  EXPECT_EQ(record.flag, "1");
}

TEST_F(EngineRun, CompiledCodeGetsOneFreshTimeForAllThreeStamps) {
  const std::string code = client() + "\\script\\compiled.code";
  {
    // Start from three different old stamps, so that each one must be set.
    HANDLE file = CreateFileA(code.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const uint64_t y2001 = 126227808000000000ull;
    FILETIME created = {static_cast<DWORD>(y2001), static_cast<DWORD>(y2001 >> 32)};
    FILETIME accessed = {static_cast<DWORD>(y2001 + 1000000000ull), static_cast<DWORD>((y2001 + 1000000000ull) >> 32)};
    FILETIME written = {static_cast<DWORD>(y2001 + 2000000000ull), static_cast<DWORD>((y2001 + 2000000000ull) >> 32)};
    ASSERT_TRUE(SetFileTime(file, &created, &accessed, &written));
    CloseHandle(file);
  }
  const uint64_t before = e2e::NowTicks();
  const e2e::RunOutcome run = Run("result 0\n");
  const uint64_t after = e2e::NowTicks();
  ASSERT_EQ(run.boxes.size(), 1u);

  const std::optional<e2e::FileTimes> times = e2e::ReadFileTimes(code);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->created, times->written);
  EXPECT_EQ(times->accessed, times->written);
  // The touch happened during the run (file systems may round to the second).
  const uint64_t slack = 20000000ull;
  EXPECT_GE(times->written + slack, before);
  EXPECT_LE(times->written, after + slack);
  EXPECT_EQ(e2e::ReadFileText(code), std::string("code")) << "the touch must not change the contents";
}

TEST_F(EngineRun, MissingCompiledCodeIsLoggedAndTheRunStillSucceeds) {
  ASSERT_TRUE(DeleteFileA((client() + "\\script\\compiled.code").c_str()));
  const e2e::RunOutcome run = Run("result 0\n");
  EXPECT_EQ(LogFileLines(),
            Concat(kRunStart, {"RTPatchApply returned 0", "updating timestamp on compiled.code",
                               "unable to open " + client() + "\\script\\compiled.code, error=2", "done"}));
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].caption, "Patch applied");
  EXPECT_FALSE(e2e::FileExists(client() + "\\script\\compiled.code")) << "the touch must not create the file";
}

// Every result code but 0 ends in its own box, then the run's "Don't give up." box; the
// raw code is always logged first.
TEST_F(EngineRun, EachFailedResultShowsItsMessageThenTheRunsFailureBox) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {2, "Not enough memory to complete the operation"},
      {7, "Error opening patch file, could be caused by a disk error"},
      {9, "Invalid patch file, the patch file has been corrupted"},
      {15, "Old file not found, the patcher did not find the file it was trying to update"},
      {18,
       "PATCH was unable to open the named file. It was attempting to open this file to \t\t\t\t\tcreate a file for "
       "the updated version of the system. This can be caused by a disk\t\t\t\t\tor network error or if a directory "
       "exists by the same name as the file that PATCH is trying to open."},
      {29, "Insufficient Disk Space to Apply Patch "},
      {36, "Could not patch the file because the size or checksum of the file is invalid"},
      {38, "This error is usually caused by a write permission error. This file may be locked or in use."},
      {1, "Error applying patch: 1"},    // not in the table: the generic text
      {-1, "Error applying patch: -1"},  // negative codes too
      {30, "Error applying patch: 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("result " + std::to_string(c.code));
    DeleteFileA((client() + "\\patch_log.log").c_str());
    const e2e::RunOutcome run = Run("result " + std::to_string(c.code) + "\n");
    EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Error applying patch", c.text),
                                           e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
    EXPECT_EQ(LogFileLines(), Concat(kRunStart, {"RTPatchApply returned " + std::to_string(c.code), c.text}));
    EXPECT_EQ(run.exitCode, 0u);
  }
}

TEST_F(EngineRun, EngineLibraryThatDoesNotLoadIsReportedInALoadLibraryBox) {
  std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\n");
  entries[2].data = e2e::ToBytes("this is no library at all");
  Process p(Patcher(entries), e2e::PathCommandLine(client()));
  const e2e::RunOutcome run = e2e::RunToEnd(p);
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("LoadLibrary failed", "Error loading library"),
                                         e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
  EXPECT_EQ(LogFileLines(), (Lines{"starting", "Applying patch", "extracting embedded files", "loading .dll",
                                   "error loading " + cache() + "\\patchw32.dll"}));
  EXPECT_EQ(run.exitCode, 0u);
}

// A library whose entry point is exported under another name (here cdecl, undecorated).
TEST_F(EngineRun, EngineWithoutTheEntryPointFailsWithoutABoxOfItsOwn) {
  const e2e::RunOutcome run = Run("result 0\n", "engine_without_entry.dll");
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
  EXPECT_EQ(LogFileLines(), (Lines{"starting", "Applying patch", "extracting embedded files", "loading .dll",
                                   "Error binding to dll, 127"}));
}

// After the call the library is released: the extracted engine can be deleted while the
// patcher still shows its last box.
TEST_F(EngineRun, EngineLibraryIsReleasedRightAfterTheCall) {
  Process p(Patcher(e2e::ScriptedEntries("result 0\n")),
            e2e::PathCommandLine(client()));
  std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(p.pid());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, "Patch applied");
  EXPECT_TRUE(DeleteFileA((cache() + "\\patchw32.dll").c_str())) << "error " << GetLastError();
  e2e::CloseMessageBox(box->hwnd);
  EXPECT_EQ(p.WaitExit(), 0u);
}

// --- The callback ------------------------------------------------------------------------

// Each report first dispatches what waits in the queue ("drained"), then does what its id
// asks; the file count carries from one report to the next.
TEST_F(EngineRun, EachReportDrainsTheQueueThenActsOnItsId) {
  struct Row {
    const char* script;
    Lines effects;
  };
  const Row rows[] = {
      {"cb 1 text one", {"drained", "log one"}},
      {"cb 2 text two", {"drained", "log two"}},
      {"cb 3 text three", {"drained", "log three"}},
      {"cb 4 text four", {"drained", "log four"}},
      {"cb 10 text ten", {"drained", "log ten"}},
      {"cb 11 text eleven", {"drained", "log eleven"}},
      {"cb 12 text twelve", {"drained", "log twelve"}},
      {"cb 1 text", {"drained", "log "}},  // an empty text is an empty line
      {"cb 1", {"drained"}},               // a null text logs nothing
      {"cb 5 word 0x8000", {"drained", "bar 1003 100"}},
      {"cb 5 word 0x4000", {"drained", "bar 1003 50"}},
      {"cb 5 word 1", {"drained", "bar 1003 0"}},
      {"cb 5 word 0xFFFF", {"drained", "bar 1003 199"}},   // sent unclamped
      {"cb 5 word 0x18000", {"drained", "bar 1003 100"}},  // the high half is ignored
      {"cb 6 word 3", {"drained"}},                        // stored, not shown
      {"cb 7 text maps\\east.map", {"drained", "log maps\\east.map", "text 1011 maps\\east.map"}},
      {"cb 8", {"drained", "bar 1003 0", "bar 1004 33", "text 1012 1/3"}},
      {"cb 8", {"drained", "bar 1003 0", "bar 1004 66", "text 1012 2/3"}},
      {"cb 8", {"drained", "bar 1003 0", "bar 1004 100", "text 1012 3/3"}},
      {"cb 22 text whatever", {"drained", "log Searching for Systems to Update..."}},
      {"cb 0 text ignored", {"drained"}},
      {"cb 9 text ignored", {"drained"}},
      {"cb 13 text ignored", {"drained"}},
      {"cb 21 text ignored", {"drained"}},
      {"cb 23 text ignored", {"drained"}},
      {"cb 0xFFFFFFFF text ignored", {"drained"}},
  };
  std::string script;
  for (const Row& r : rows) script += std::string(r.script) + "\n";
  Run(script + "result 0\n");

  const e2e::EngineRecord record = e2e::ReadEngineRecord(cache());
  ASSERT_EQ(record.reports.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].script);
    EXPECT_EQ(record.reports[i].effects, rows[i].effects);
    // Every id returns the one static empty text.
    EXPECT_EQ(record.reports[i].returned, record.reports[0].returned);
  }
  EXPECT_NE(record.reports[0].returned.find(" empty"), std::string::npos) << record.reports[0].returned;

  // Each text is logged once, in the view and in the file alike.
  const Lines logged = Concat(kRunStart, {"one", "two", "three", "four", "ten", "eleven", "twelve", "",
                                          "maps\\east.map", "Searching for Systems to Update...",
                                          "RTPatchApply returned 0", "updating timestamp on compiled.code", "done"});
  EXPECT_EQ(LogFileLines(), logged);
}

// Without an announced count the overall bar stays put and the count reads n/0.
TEST_F(EngineRun, FilesFinishedBeforeAnyCountReadOneOfZeroAndLeaveTheOverallBar) {
  const e2e::RunOutcome run = Run("cb 8\ncb 8\nresult 0\n");
  const e2e::EngineRecord record = e2e::ReadEngineRecord(cache());
  ASSERT_EQ(record.reports.size(), 2u);
  EXPECT_EQ(record.reports[0].effects, (Lines{"drained", "bar 1003 0", "text 1012 1/0"}));
  EXPECT_EQ(record.reports[1].effects, (Lines{"drained", "bar 1003 0", "text 1012 2/0"}));
  EXPECT_EQ(run.window.fileCount, "2/0");
  EXPECT_EQ(run.window.totalBar, 0);
}

// The user closes the window while the engine works: the close is served inside the
// callback and ends the process at once, exit code 0, with nothing logged after it. A
// command of any other control changes nothing.
TEST_F(EngineRun, ClosingTheWindowWhileTheEngineRunsEndsTheProcess) {
  struct Case {
    const char* why;
    UINT msg;
    WPARAM wParam;
  };
  const Case cases[] = {
      {"close box (WM_CLOSE)", WM_CLOSE, 0},
      {"IDCANCEL", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)},
      {"IDOK", WM_COMMAND, MAKEWPARAM(IDOK, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DeleteFileA((client() + "\\patch_log.log").c_str());
    Process p(Patcher(e2e::ScriptedEntries("cb 1 text engine at work\nidle 30000\nresult 0\n")),
              e2e::PathCommandLine(client()));
    HWND window = e2e::FindProgressWindow(p.pid());
    ASSERT_TRUE(window);
    // The view answers while the engine idles: the callback keeps the window alive.
    ASSERT_TRUE(
        e2e::WaitFor([&] { return e2e::ControlText(window, 1008).find("engine at work") != std::string::npos; }));

    // Another control's command is handled and ignored: two round trips through the
    // window later it has been dispatched, and the patcher still runs.
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(1008, 0), 0);
    e2e::ControlText(window, 1008);
    e2e::ControlText(window, 1008);
    EXPECT_TRUE(p.running());

    PostMessageA(window, c.msg, c.wParam, 0);
    EXPECT_EQ(p.WaitExit(10000), 0u);
    const Lines log = LogFileLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "engine at work");
    const e2e::EngineRecord record = e2e::ReadEngineRecord(cache());
    ASSERT_FALSE(record.lines.empty());
    EXPECT_EQ(record.lines.back(), "idle") << "the engine call must not have returned";
  }
}

}  // namespace
