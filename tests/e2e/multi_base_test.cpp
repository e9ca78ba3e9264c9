// One patcher for clients of several old builds, with the real patcher and the real engine:
// multi-patcher\ixopatch1040.exe, made by "ixotool make-patcher 1022 1031 1040 --repair"
// (fixtures/make_fixtures.sh). A client of either old build becomes build 1040 byte for
// byte, through "/path" or the locate dialog; small files that match no old build are
// restored from the patch's repair copies; a damaged file too large for a repair copy still
// stops the patch before its first change; a client of an unlisted build is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_run_support.h"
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

const char kPatcher[] = "multi-patcher\\ixopatch1040.exe";
const char kNewBuild[] = "multi\\1040";
const char kMismatchText[] = "Could not patch the file because the size or checksum of the file is invalid";

Tree ClientPart(const Tree& tree) { return e2e::real::Without(tree, {"cache", "patch_log.log"}); }

bool Contains(const Lines& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

class RealEngineMultiBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::FileExists(e2e::real::FixturePath(kPatcher)))
        << "no fixtures in " << e2e::real::FixtureDir() << ": ctest makes them first (fixture e2e_fixtures_make)";
  }

  void Fresh(const std::string& build) {
    e2e::RemoveTree(client());
    ASSERT_TRUE(e2e::real::CopyTree(e2e::real::FixturePath("samples\\" + build), client()));
  }

  std::string client() const { return dir_ / "client"; }

  // A folder without the marker file, which sends a patcher to the locate dialog.
  std::string NotAClient() const {
    const std::string folder = dir_ / "not-a-client";
    e2e::MakeDir(folder);
    return folder;
  }

  // Types the client folder into the patcher's locate dialog and confirms it; the dialog,
  // or null when none came. The wait is long: these tests copy trees of 45 MB, and on a
  // busy disk Wine took over 10 s to bring the patcher's first window up.
  HWND ConfirmClientInDialog(const Process& p) const {
    HWND dialog = e2e::WaitForWindow(p.pid(), "#32770", "IXO", 60000);
    if (!dialog) return nullptr;
    e2e::client::SetFolderText(dialog, client());
    e2e::ClickButton(dialog, IDOK);
    return dialog;
  }

  e2e::RunOutcome Run(const std::string& folder) {
    Process p(e2e::real::FixturePath(kPatcher), e2e::PathCommandLine(folder));
    EXPECT_TRUE(p.started());
    return e2e::RunToEnd(p);
  }

  // The client is build 1040 byte for byte, and the run said so naming `from`.
  void ExpectPatched(const e2e::RunOutcome& run, const std::string& from) {
    EXPECT_EQ(run.window.heading, "Patching IXO from " + from + " to 1040");
    EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", "IXO client upgraded from " + from +
                                                                               " to 1040.")}));
    EXPECT_EQ(e2e::real::TreeDifferences(ClientPart(e2e::real::ReadTree(e2e::real::FixturePath(kNewBuild))),
                                         ClientPart(e2e::real::ReadTree(client()))),
              "");
  }

  // Changes one byte of a client file (its attributes kept), or removes it.
  void Damage(const std::string& file, bool remove) {
    const std::string path = client() + "\\" + file;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (remove) {
      ASSERT_TRUE(DeleteFileA(path.c_str())) << file;
      return;
    }
    std::optional<e2e::Bytes> bytes = e2e::ReadFileBytes(path);
    ASSERT_TRUE(bytes && !bytes->empty()) << file;
    (*bytes)[bytes->size() / 2] ^= 0x5A;
    ASSERT_TRUE(e2e::WriteFileBytes(path, *bytes));
    SetFileAttributesA(path.c_str(), attributes);
  }

  TempDir dir_;
};

// Either old build, through "/path": the heading and the box name the client's own build.
TEST_F(RealEngineMultiBase, ClientOfEitherOldBuildBecomes1040) {
  for (const char* build : {"1022", "1031"}) {
    SCOPED_TRACE(build);
    Fresh(build);
    ExpectPatched(Run(client()), build);
    const Lines log = e2e::SplitLines(e2e::ReadFileText(client() + "\\patch_log.log").value_or(""));
    EXPECT_TRUE(Contains(log, "RTPatchApply returned 0"));
    for (const std::string& line : log) EXPECT_NE(line.rfind("repaired: ", 0), 0u) << "nothing needed repair";
  }
}

// Through the locate dialog: a client of the second old build is accepted there.
TEST_F(RealEngineMultiBase, ClientOfTheSecondOldBuildIsAcceptedInTheLocateDialog) {
  Fresh("1031");
  Process p(e2e::real::FixturePath(kPatcher), e2e::PathCommandLine(NotAClient()));
  HWND dialog = ConfirmClientInDialog(p);
  ASSERT_TRUE(dialog) << "no locate dialog";
  ExpectPatched(e2e::RunToEnd(p), "1031");
}

// A damaged settings file and a missing small file of a 1022 client come back from the
// patch's repair copies, and the log names them.
TEST_F(RealEngineMultiBase, DamagedAndMissingSmallFilesAreRepaired) {
  Fresh("1022");
  Damage("config\\settings.cfg", false);
  Damage("licence.txt", true);
  const e2e::RunOutcome run = Run(client());
  ExpectPatched(run, "1022");
  const Lines log = e2e::SplitLines(e2e::ReadFileText(client() + "\\patch_log.log").value_or(""));
  EXPECT_TRUE(Contains(log, "repaired: config\\settings.cfg")) << run.window.view;
  EXPECT_TRUE(Contains(log, "repaired: licence.txt")) << run.window.view;
}

// A file above the repair size that matches neither old build: 36, and nothing changed.
TEST_F(RealEngineMultiBase, DamagedLargeFileStopsThePatchBeforeAnyChange) {
  Fresh("1022");
  Damage("data\\packs\\world.pak", false);
  const Tree before = ClientPart(e2e::real::ReadTree(client()));
  const e2e::RunOutcome run = Run(client());
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Error applying patch", kMismatchText),
                                         e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
  EXPECT_TRUE(Contains(e2e::SplitLines(run.window.view), "RTPatchApply returned 36")) << run.window.view;
  EXPECT_EQ(e2e::real::TreeDifferences(before, ClientPart(e2e::real::ReadTree(client()))), "");
}

// A client of a build the patcher does not list gets the "Incorrect version" box in the
// locate dialog, as with a patcher from one old build, and nothing of it changes.
TEST_F(RealEngineMultiBase, ClientOfAnUnlistedBuildIsRefusedInTheLocateDialog) {
  Fresh("1022");
  ASSERT_TRUE(e2e::WriteFileText(client() + "\\boot.ini", "[client]\r\nbuild=1010\r\n"));
  const Tree before = ClientPart(e2e::real::ReadTree(client()));
  Process p(e2e::real::FixturePath(kPatcher), e2e::PathCommandLine(NotAClient()));
  HWND dialog = ConfirmClientInDialog(p);
  ASSERT_TRUE(dialog) << "no locate dialog";
  e2e::client::AnswerBox(p.pid(), "Incorrect version",
                         "Incorrect version, this patch file should be applied to version 1022 but the client found at " +
                             client() + " is version 1010",
                         true);
  dialog = e2e::client::WaitForLocateDialog(p.pid(), dialog);
  ASSERT_TRUE(dialog) << "the dialog did not open again";
  e2e::ClickButton(dialog, IDCANCEL);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_EQ(e2e::real::TreeDifferences(before, ClientPart(e2e::real::ReadTree(client()))), "");
  EXPECT_FALSE(e2e::FileExists(client() + "\\patch_log.log"));
}

}  // namespace
