// The progress window's log: every line goes to the view and to "patch_log.log", an
// earlier log is kept, a log file that cannot be opened leaves the view alone, and long
// texts from the engine arrive whole.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "resource_ids.h"
#include "patch_run_support.h"
#include "sentinel_support.h"

namespace {

using e2e::Lines;
using e2e::Process;

const Lines kRunLines = {"starting",
                         "Applying patch",
                         "extracting embedded files",
                         "loading .dll",
                         "patching the client",
                         "RTPatchApply returned 0",
                         "updating timestamp on compiled.code",
                         "done"};

// Each run stands in a sentinel tree: nothing outside the client folder may change, the
// parent folder's own "patch_log.log" included.
class LogRun : public e2e::SentinelTest {
 protected:
  std::string logPath() const { return client() + "\\patch_log.log"; }

  e2e::RunOutcome Run(const std::string& script) {
    Process p(Patcher(e2e::ScriptedEntries(script)), e2e::PathCommandLine(client()));
    EXPECT_TRUE(p.started());
    return e2e::RunToEnd(p);
  }
};

// Used to go wrong: the log was written from its first byte over an earlier, longer log,
// leaving that run's tail (its "done" included) behind this run's lines.
TEST_F(LogRun, EarlierLongerLogIsKeptWholeAndThisRunFollowsIt) {
  std::string earlier;
  for (int i = 0; i < 40; ++i) earlier += "earlier run, line " + std::to_string(i) + "\r\n";
  earlier += "done\r\n";
  ASSERT_TRUE(e2e::WriteFileText(logPath(), earlier));

  Run("result 0\n");
  std::string expected = earlier;
  for (const std::string& line : kRunLines) expected += line + "\r\n";
  EXPECT_EQ(e2e::ReadFileText(logPath()), expected);
}

// Another program holds the log file without sharing: the view says so in its first line,
// the run goes on, and that program's file is left as it was. Used to go wrong: the
// dialog's default focus selected the whole view, and "starting" replaced the error line.
TEST_F(LogRun, LogFileHeldByAnotherProgramLeavesEveryLineToTheView) {
  ASSERT_TRUE(e2e::WriteFileText(logPath(), "someone else's\r\n"));
  HANDLE lock = CreateFileA(logPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const e2e::RunOutcome run = Run("result 0\n");
  CloseHandle(lock);

  Lines expected = {"Error creating log file, nothing will be written to log"};
  expected.insert(expected.end(), kRunLines.begin(), kRunLines.end());
  EXPECT_EQ(e2e::SplitLines(run.window.view), expected);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].caption, "Patch applied");
  EXPECT_EQ(e2e::ReadFileText(logPath()), std::string("someone else's\r\n"));
}

// Engine texts have no bound: a text far longer than a 512-byte line, and a file name
// longer than 1024 bytes, reach the view, the log file and the file-name text whole; the
// view holds more than an edit control's default 32767 characters.
TEST_F(LogRun, LongEngineTextsArriveWholeInViewFileAndFileName) {
  const std::string message(40000, 'm');
  const std::string name(1500, 'n');
  const e2e::RunOutcome run = Run("cb 1 repeat 40000 m\ncb 7 repeat 1500 n\nresult 0\n");

  Lines expected(kRunLines.begin(), kRunLines.begin() + 5);
  expected.insert(expected.end(), {message, name});
  expected.insert(expected.end(), kRunLines.begin() + 5, kRunLines.end());
  std::optional<std::string> log = e2e::ReadFileText(logPath());
  ASSERT_TRUE(log);
  EXPECT_TRUE(e2e::SplitLines(*log) == expected) << "log file differs";
  EXPECT_TRUE(e2e::SplitLines(run.window.view) == expected) << "view differs, " << run.window.view.size() << " chars";
  EXPECT_EQ(run.window.currentFile, name);
}

// Every line goes to the end of the view, whatever the player did in it meanwhile. Used
// to go wrong: lines were inserted at the caret, so a click put the next lines in the
// middle, and a selection was replaced by the next line.
TEST_F(LogRun, LinesGoToTheEndWhateverThePlayerSelects) {
  const struct {
    int from, to;
    const char* why;
  } cases[] = {
      {0, 0, "the caret put at the start of the view"},
      {0, 8, "the first line selected"},
      {3, 30, "a selection across lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Process p(Patcher(e2e::ScriptedEntries("cb 1 text before\nidle 1500\ncb 1 text after\nresult 0\n")),
              e2e::PathCommandLine(client()));
    HWND window = e2e::FindProgressWindow(p.pid());
    ASSERT_TRUE(window);
    HWND view = GetDlgItem(window, IDC_LOG_VIEW);
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::WindowText(view).find("before") != std::string::npos; }));
    SendMessageA(view, EM_SETSEL, static_cast<WPARAM>(c.from), static_cast<LPARAM>(c.to));
    const e2e::RunOutcome run = e2e::RunToEnd(p);

    Lines expected(kRunLines.begin(), kRunLines.begin() + 5);
    expected.insert(expected.end(), {"before", "after"});
    expected.insert(expected.end(), kRunLines.begin() + 5, kRunLines.end());
    EXPECT_EQ(e2e::SplitLines(run.window.view), expected);
  }
}

// The window stays live behind the run's last box, whose modal loop serves its close: the
// process ends there, the box unanswered.
TEST_F(LogRun, ClosingTheWindowBehindTheFinalBoxEndsTheProcess) {
  Process p(Patcher(e2e::ScriptedEntries("result 0\n")), e2e::PathCommandLine(client()));
  std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(p.pid());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, "Patch applied");
  HWND window = e2e::FindProgressWindow(p.pid());
  ASSERT_TRUE(window);
  PostMessageA(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(p.WaitExit(10000), 0u);
  std::optional<std::string> log = e2e::ReadFileText(logPath());
  ASSERT_TRUE(log);
  EXPECT_EQ(e2e::SplitLines(*log), kRunLines);
}

}  // namespace
