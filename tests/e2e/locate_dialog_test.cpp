// The folder search after a folder without the marker file: the locate dialog on the
// working folder "c:\", what each of its answers leads to, and the boxes in between.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client_run_support.h"
#include "patch_run_support.h"
#include "resource_ids.h"

namespace {

using e2e::Process;
using e2e::TempDir;
using namespace e2e::client;

const char kInvalidPath[] = "This path does not seem to be correct, please try again.";

// A patcher started on a "/path" folder that exists but holds no marker file, which
// leads straight into the locate dialog.
class LocateDialogTest : public testing::Test {
 protected:
  void Start(const std::string& options = "") {
    e2e::MakeDir(notClient);
    patcher = std::make_unique<Process>(MakeOkPatcher(dir), "ixopatch.exe /path=\"" + notClient + "\" " + options);
    ASSERT_TRUE(patcher->started());
    dialog = WaitForLocateDialog(patcher->pid());
    ASSERT_TRUE(dialog) << "no locate dialog";
  }
  // OK on `folder` typed into the edit.
  void Confirm(const std::string& folder) {
    SetFolderText(dialog, folder);
    e2e::ClickButton(dialog, IDOK);
  }
  // The dialog again after the box or at once; `dialog` becomes the new window.
  void ExpectDialogAgain(const std::string& folderText) {
    dialog = WaitForLocateDialog(patcher->pid(), dialog);
    ASSERT_TRUE(dialog) << "the dialog did not open again";
    EXPECT_EQ(e2e::ControlText(dialog, IDC_FOLDER_EDIT), folderText);
  }
  void CancelAndExpectSilentEnd() {
    e2e::ClickButton(dialog, IDCANCEL);
    EXPECT_EQ(patcher->WaitExit(), 0u) << "the run did not end silently";
  }

  TempDir dir;
  const std::string notClient = dir / "not-a-client";
  std::unique_ptr<Process> patcher;
  HWND dialog = nullptr;
};

// The dialog shows the working folder, not the "/path" folder; Cancel ends the run with
// no box and without a log anywhere.
TEST_F(LocateDialogTest, OpensOnWorkingFolderAndCancelEndsSilently) {
  Start();
  EXPECT_EQ(e2e::WindowText(dialog), "IXO");
  EXPECT_EQ(e2e::ControlText(dialog, IDC_FOLDER_EDIT), "c:\\");
  EXPECT_FALSE(GetWindow(dialog, GW_OWNER)) << "the thread has no active window to own the dialog";
  CancelAndExpectSilentEnd();
  EXPECT_FALSE(e2e::FileExists(notClient + "\\patch_log.log"));
  EXPECT_FALSE(e2e::FileExists("c:\\patch_log.log"));
}

// Only a folder without the marker is checked further: a "/path" folder with the marker
// but another build is patched without any question.
TEST(LocateDialog, NotOpenedForAMarkerFolderOfAnotherBuild) {
  TempDir dir;
  e2e::MakeClient(dir / "client", 1000);
  Process p(MakeOkPatcher(dir), "ixopatch.exe /path=\"" + (dir / "client") + "\"");
  AnswerBox(p.pid(), "Patch applied", kSuccessText, false);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_TRUE(e2e::FileExists(dir / "client\\patch_log.log"));
}

// Folders that fail the marker test in less obvious ways also lead to the dialog.
TEST(LocateDialog, OpensForFoldersThatAreNoClientFolder) {
  struct Case {
    const char* why;
    std::string (*pathOption)(const TempDir& dir);
  };
  const Case cases[] = {
      {"a folder named tolm.dll is no marker file",
       [](const TempDir& dir) {
         e2e::MakeClient(dir / "client", kFromBuild);
         DeleteFileA((dir / "client\\tolm.dll").c_str());
         e2e::MakeDir(dir / "client\\tolm.dll");
         return "/path=\"" + (dir / "client") + "\"";
       }},
      {"a /path value too long for its buffer comes back empty: an empty folder is no client folder",
       [](const TempDir& dir) {
         e2e::MakeClient(dir / "client", kFromBuild);
         return "/path=" + (dir / "client") + "\\" + std::string(300, 'x');
       }},
      {"a client folder too long for the marker test (more than 246 characters)",
       [](const TempDir& dir) {
         // 248 characters: "\\tolm.dll" still fits MAX_PATH, but not the marker test's 256 bytes.
         std::string folder = dir.path();
         while (folder.size() < 200) folder += "\\" + std::string(40, 'd');
         folder += "\\" + std::string(247 - folder.size(), 'e');
         e2e::MakeClient(folder, kFromBuild);
         EXPECT_TRUE(e2e::FileExists(folder + "\\tolm.dll")) << "the marker file could not be made";
         return "/path=\"" + folder + "\"";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    Process p(MakeOkPatcher(dir), "ixopatch.exe " + c.pathOption(dir));
    HWND dialog = WaitForLocateDialog(p.pid());
    ASSERT_TRUE(dialog) << "no locate dialog";
    EXPECT_EQ(e2e::ControlText(dialog, IDC_FOLDER_EDIT), "c:\\");
    e2e::ClickButton(dialog, IDCANCEL);
    EXPECT_EQ(p.WaitExit(), 0u);
  }
}

// The folder confirmed in the dialog is the client folder for the rest of the run, as
// typed (not normalised): it gets the log and is handed on to the next patcher.
TEST_F(LocateDialogTest, GoodFolderContinuesTheRunThereAndIsHandedOn) {
  const std::string good = dir / "good";
  e2e::MakeClient(good, kFromBuild);
  ASSERT_TRUE(PlaceRecorder(good + "\\cache\\ixopatchX.exe"));
  Start("/patches=X");
  Confirm(good + "\\");
  EXPECT_EQ(patcher->WaitExit(), 0u);
  EXPECT_TRUE(e2e::FileExists(good + "\\patch_log.log"));
  std::optional<StartRecord> started = WaitForStartRecord(good + "\\cache\\ixopatchX.exe");
  ASSERT_TRUE(started) << "the next patcher was not started";
  EXPECT_EQ(started->commandLine, "ixopatchX.exe /path=\"" + good + "\\\" ");
}

// A wrong build brings its box and the dialog again; after that box, a folder without the
// marker reopens the dialog at once, without the "invalid path" box.
TEST_F(LocateDialogTest, WrongBuildShowsIncorrectVersionThenDialogAgain) {
  const std::string old = dir / "old";
  e2e::MakeClient(old, 1000);
  Start();
  Confirm(old);
  const e2e::MessageBoxInfo box = AnswerBox(
      patcher->pid(), "Incorrect version",
      "Incorrect version, this patch file should be applied to version 1022 but the client found at " + old +
          " is version 1000",
      true);
  EXPECT_FALSE(box.hasOwner);
  ExpectDialogAgain(old);

  Confirm(notClient);
  ExpectDialogAgain(notClient);  // a box would have come first, and blocked the dialog
  CancelAndExpectSilentEnd();
  EXPECT_FALSE(e2e::FileExists(old + "\\patch_log.log"));
}

// The "Incorrect version" text of a long client folder is cut to 255 characters.
TEST_F(LocateDialogTest, IncorrectVersionTextOfALongFolderIsCut) {
  std::string old = dir.path();
  while (old.size() < 200) old += "\\" + std::string(30, 'o');
  e2e::MakeClient(old, 1000);
  const std::string full = "Incorrect version, this patch file should be applied to version 1022 but the client found at " +
                           old + " is version 1000";
  ASSERT_GT(full.size(), 255u);
  Start();
  Confirm(old);
  AnswerBox(patcher->pid(), "Incorrect version", full.substr(0, 255), true);
  ExpectDialogAgain(old);
  CancelAndExpectSilentEnd();
}

// OK creates a folder that does not exist, with its missing parents, and only then finds
// no client in it: the "invalid path" box, then the dialog on the same text.
TEST_F(LocateDialogTest, NewNestedFolderIsCreatedThenInvalidPath) {
  const std::string nested = dir / "new\\a\\b";
  Start();
  Confirm(nested);
  const e2e::MessageBoxInfo box = AnswerBox(patcher->pid(), "invalid path", kInvalidPath, true);
  EXPECT_FALSE(box.hasOwner);
  EXPECT_TRUE(e2e::FileExists(nested)) << "the folder and its parents were not created";
  ExpectDialogAgain(nested);
  CancelAndExpectSilentEnd();
  EXPECT_TRUE(e2e::FileExists(nested)) << "created folders stay";
}

// A new folder typed with a trailing backslash is created like one typed without it, not
// refused as "Can't create folder"; the edit keeps the text as typed.
TEST_F(LocateDialogTest, NewFolderTypedWithTrailingBackslashIsCreated) {
  const std::string typed = dir / "new\\a\\";
  Start();
  Confirm(typed);
  AnswerBox(patcher->pid(), "invalid path", kInvalidPath, true);
  EXPECT_TRUE(e2e::FileExists(dir / "new\\a")) << "the folder was not created";
  ExpectDialogAgain(typed);
  CancelAndExpectSilentEnd();
}

// The build line is found whatever the line ends: LF alone, or none after the last line.
// (The version check used to read "build=1022" then LF as 102, and at the end of the file
// as 0, and sent the player round between "Incorrect version" and the dialog.)
TEST(LocateDialog, BootIniWithLfLineEndsOrNoLineEndReadsTheBuild) {
  const char* const texts[] = {
      "build=1022\n",
      "[client]\nbuild=1022\nlang=en\n",
      "build=1022",
      "[client]\r\nbuild=1022",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    const std::string good = dir / "good";
    e2e::MakeClient(good, kFromBuild);
    ASSERT_TRUE(e2e::WriteFileText(good + "\\boot.ini", text));
    e2e::MakeDir(dir / "not-a-client");
    Process p(MakeOkPatcher(dir), "ixopatch.exe /path=\"" + (dir / "not-a-client") + "\"");
    HWND dialog = WaitForLocateDialog(p.pid());
    ASSERT_TRUE(dialog) << "no locate dialog";
    SetFolderText(dialog, good);
    e2e::ClickButton(dialog, IDOK);
    AnswerBox(p.pid(), "Patch applied", kSuccessText, false);
    EXPECT_EQ(p.WaitExit(), 0u);
  }
}

// A patcher made from several old builds lists the others on its record's third line. A
// client of any listed build is accepted, through "/path" or through the dialog, and the
// heading and the success box name the build it had; an unlisted build still gets the
// "Incorrect version" box, which names the first build.
TEST(LocateDialog, RecordWithOtherBuildsAcceptsEachAndNamesTheClientsBuild) {
  const e2e::Bytes record = e2e::ToBytes("1022\r\n1040\r\n1031 1035\r\n");
  const struct {
    int build;
    bool throughDialog;
    const char* named;
  } cases[] = {
      {1022, false, "1022"}, {1031, false, "1031"}, {1035, true, "1035"}, {1022, true, "1022"},
      // The marker alone lets a "/path" folder through, as with a two-line record.
      {1000, false, "1022"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.build) + (c.throughDialog ? " through the dialog" : " through /path"));
    TempDir dir;
    const std::string client = dir / "client";
    e2e::MakeClient(client, c.build);
    e2e::MakeDir(dir / "not-a-client");
    Process p(MakeOkPatcher(dir, record),
              "ixopatch.exe /path=\"" + (c.throughDialog ? dir / "not-a-client" : client) + "\"");
    if (c.throughDialog) {
      HWND dialog = WaitForLocateDialog(p.pid());
      ASSERT_TRUE(dialog) << "no locate dialog";
      SetFolderText(dialog, client);
      e2e::ClickButton(dialog, IDOK);
    }
    const e2e::RunOutcome run = e2e::RunToEnd(p);
    EXPECT_EQ(run.window.heading, std::string("Patching IXO from ") + c.named + " to 1040");
    EXPECT_EQ(run.boxes, (std::vector<e2e::Box>{e2e::PlainBox(
                             "Patch applied", std::string("IXO client upgraded from ") + c.named + " to 1040.")}));
  }

  TempDir dir;
  const std::string other = dir / "other";
  e2e::MakeClient(other, 1030);
  e2e::MakeDir(dir / "not-a-client");
  Process p(MakeOkPatcher(dir, record), "ixopatch.exe /path=\"" + (dir / "not-a-client") + "\"");
  HWND dialog = WaitForLocateDialog(p.pid());
  ASSERT_TRUE(dialog) << "no locate dialog";
  SetFolderText(dialog, other);
  e2e::ClickButton(dialog, IDOK);
  AnswerBox(p.pid(), "Incorrect version",
            "Incorrect version, this patch file should be applied to version 1022 but the client found at " + other +
                " is version 1030",
            true);
  dialog = WaitForLocateDialog(p.pid(), dialog);
  ASSERT_TRUE(dialog) << "the dialog did not open again";
  e2e::ClickButton(dialog, IDCANCEL);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_FALSE(e2e::FileExists(other + "\\patch_log.log"));
}

// An empty edit cannot be created: the warning box is owned by the dialog, which stays
// open for another try.
TEST_F(LocateDialogTest, EmptyEditCannotCreateFolderAndDialogStays) {
  Start();
  Confirm("");
  std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(patcher->pid());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, "Is it possible that the folder was not valid?");
  EXPECT_EQ(box->text, "Can't create folder");
  EXPECT_EQ(GetWindow(box->hwnd, GW_OWNER), dialog);
  EXPECT_TRUE(e2e::HasIcon(box->hwnd)) << "the warning icon";
  e2e::CloseMessageBox(box->hwnd);
  ASSERT_TRUE(e2e::WaitFor([&] { return !IsWindow(box->hwnd); }));
  EXPECT_TRUE(IsWindowVisible(dialog)) << "the dialog closed";
  CancelAndExpectSilentEnd();
}

// Browse puts the picked folder into the edit; OK then runs the patch there.
TEST_F(LocateDialogTest, BrowsePicksTheFolderIntoTheEdit) {
  const std::string picked = dir / "picked";
  e2e::MakeClient(picked, kFromBuild);
  Start();
  ASSERT_TRUE(BrowseTo(patcher->pid(), dialog, picked));
  ASSERT_TRUE(e2e::WaitFor([&] { return Lower(e2e::ControlText(dialog, IDC_FOLDER_EDIT)) == Lower(picked); }))
      << "edit holds " << e2e::ControlText(dialog, IDC_FOLDER_EDIT);
  e2e::ClickButton(dialog, IDOK);
  AnswerBox(patcher->pid(), "Patch applied", kSuccessText, false);
  EXPECT_EQ(patcher->WaitExit(), 0u);
  EXPECT_TRUE(e2e::FileExists(picked + "\\patch_log.log"));
}

}  // namespace
