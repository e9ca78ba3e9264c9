// The run's first steps: the running-client check and the version record, each ending
// in its own box before any other window, and the exit code 0 after every end.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

using e2e::Process;
using e2e::TempDir;

const char kStillRunning[] = "IXO is still running in the background.  The patch can not be applied while IXO is running";
const char kUnexpected[] = "The patch has NOT been applied, there was an unexpected error applying the patch";

std::string PathOption(const std::string& folder) { return "ixopatch.exe /path=\"" + folder + "\""; }

// Expects the box, checks it has no owner, dismisses it.
void ExpectBox(Process& p, const std::string& caption, const std::string& text, DWORD timeoutMs = 10000) {
  std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(p.pid(), timeoutMs);
  ASSERT_TRUE(box) << "no message box; expected " << caption;
  EXPECT_EQ(box->caption, caption);
  EXPECT_EQ(box->text, text);
  EXPECT_FALSE(box->hasOwner);
  e2e::CloseMessageBox(box->hwnd);
  ASSERT_TRUE(e2e::WaitFor([&] { return !IsWindow(box->hwnd); })) << "box did not close";
}

// A patcher that holds a version record but no patch entry: the run gets as far as the
// extraction, which ends it with the "invalid patch file" box.
std::string RecordOnlyPatcher(const TempDir& dir) {
  return e2e::MakePatcher(dir / "ixopatch.exe", {{"versionInfoFile.txt", e2e::VersionRecord(1022, 1031)}});
}

void ExpectRunGoesOn(Process& p, const std::string& client) {
  ASSERT_TRUE(e2e::WaitForWindow(p.pid(), "#32770", "IXO patch")) << "no progress window";
  ExpectBox(p, "invalid patch file", "error, invalid path file, there is no embedded patch file");
  ExpectBox(p, "Don't give up.", kUnexpected);
  EXPECT_EQ(p.WaitExit(), 0u);
  std::optional<std::string> log = e2e::ReadFileText(client + "\\patch_log.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(e2e::SplitLines(*log), (std::vector<std::string>{"starting", "Applying patch", "extracting embedded files",
                                                              "error, invalid path file, there is no embedded patch file"}));
}

TEST(RunDriver, NoClientWindowTheRunGoesOn) {
  TempDir dir;
  e2e::MakeClient(dir / "client", 1022);
  Process p(RecordOnlyPatcher(dir), PathOption(dir / "client"));
  ASSERT_TRUE(p.started());
  ExpectRunGoesOn(p, dir / "client");
}

TEST(RunDriver, ClientWindowThatClosesLetsTheRunGoOn) {
  TempDir dir;
  e2e::MakeClient(dir / "client", 1022);
  Process client(e2e::BinPath("glim_window.exe"), "glim_window.exe close");
  ASSERT_TRUE(e2e::WaitForWindow(client.pid(), "glimScreen", nullptr));
  Process p(RecordOnlyPatcher(dir), PathOption(dir / "client"));
  ExpectRunGoesOn(p, dir / "client");
  EXPECT_EQ(client.WaitExit(5000), 0u) << "the client was not closed";
}

// The client's process may outlive its window for a moment, holding its files: the run
// waits for it to end before it goes on.
TEST(RunDriver, ClientProcessThatEndsSoonAfterItsWindowIsWaitedFor) {
  TempDir dir;
  e2e::MakeClient(dir / "client", 1022);
  Process client(e2e::BinPath("glim_window.exe"), "glim_window.exe slow");
  ASSERT_TRUE(e2e::WaitForWindow(client.pid(), "glimScreen", nullptr));
  Process p(RecordOnlyPatcher(dir), PathOption(dir / "client"));
  ASSERT_TRUE(e2e::WaitForWindow(p.pid(), "#32770", "IXO patch")) << "no progress window";
  EXPECT_FALSE(client.running()) << "the run went on while the client's process still ran";
  ExpectRunGoesOn(p, dir / "client");
}

// A client that cannot be closed ends the run with the "still running" box, before any
// log or window. A frozen one used to hang the patcher for ever (the close request waited
// for an answer without a time limit); one whose process stayed after its window was
// gone used to be patched under its feet.
TEST(RunDriver, ClientThatCannotBeClosedStopsTheRunWithoutLog) {
  const struct {
    const char* mode;
    const char* why;
  } cases[] = {
      {"refuse", "its window survives every close request"},
      {"freeze", "its window no longer answers"},
      {"linger", "its window closes but its process stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    e2e::MakeClient(dir / "client", 1022);
    Process client(e2e::BinPath("glim_window.exe"), std::string("glim_window.exe ") + c.mode);
    ASSERT_TRUE(e2e::WaitForWindow(client.pid(), "glimScreen", nullptr));
    Process p(RecordOnlyPatcher(dir), PathOption(dir / "client"));
    ExpectBox(p, "IXO process still running", kStillRunning, 30000);
    EXPECT_EQ(p.WaitExit(), 0u);
    EXPECT_FALSE(e2e::FileExists(dir / "client\\patch_log.log"));
    EXPECT_TRUE(client.running());
  }
}

// Without a usable version record the "Don't give up." box comes before any other window.
TEST(RunDriver, MissingVersionRecordEndsBeforeAnyWindow) {
  struct Case {
    const char* why;
    bool archive;
    std::vector<ixo::ArchiveBlob> entries;
  };
  const Case cases[] = {
      {"archive without a version record", true, {{"IXO1022-1031.rtp", e2e::ToBytes("patch")}}},
      {"record without a line feed", true, {{"versionInfoFile.txt", e2e::ToBytes("1022")}}},
      {"program with no archive at all", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    e2e::MakeClient(dir / "client", 1022);
    std::string patcher = dir / "ixopatch.exe";
    if (c.archive) {
      e2e::MakePatcher(patcher, c.entries);
    } else {
      ASSERT_TRUE(CopyFileA(e2e::BinPath("ixopatch.exe").c_str(), patcher.c_str(), FALSE));
    }
    Process p(patcher, PathOption(dir / "client"));
    ExpectBox(p, "Don't give up.", kUnexpected);
    EXPECT_FALSE(e2e::WaitForWindow(p.pid(), "#32770", "IXO patch", 300)) << "progress window shown";
    EXPECT_EQ(p.WaitExit(), 0u);
    EXPECT_FALSE(e2e::FileExists(dir / "client\\patch_log.log"));
  }
}

}  // namespace
