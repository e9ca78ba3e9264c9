// Without "/path" the client folder is guessed from the local machine's registry: the
// client's uninstall entry, else the Program Files folder plus "Vantor\IXO". A guess
// that is no client folder leads to the locate dialog on "c:\".
#include <gtest/gtest.h>

#include <string>

#include "client_run_support.h"
#include "resource_ids.h"

namespace {

using e2e::Process;
using e2e::TempDir;
using namespace e2e::client;

// The default install folder under Program Files, removed again when the test ends.
class ProgramFilesClient {
 public:
  ProgramFilesClient() { e2e::MakeClient(folder, kFromBuild); }
  ~ProgramFilesClient() { e2e::RemoveTree(ProgramFilesDir() + "\\Vantor"); }
  ProgramFilesClient(const ProgramFilesClient&) = delete;
  ProgramFilesClient& operator=(const ProgramFilesClient&) = delete;
  const std::string folder = ProgramFilesDir() + "\\Vantor\\IXO";
};

// Runs the patcher with an empty command line; expects the patch to be applied in
// `client` and the success box, which only an empty command line ends with.
void ExpectPatchedIn(const TempDir& dir, const std::string& client) {
  Process p(MakeOkPatcher(dir), "ixopatch.exe");
  AnswerBox(p.pid(), "Patch applied", kSuccessText, false);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_TRUE(e2e::FileExists(client + "\\patch_log.log")) << "not patched in " << client;
}

void ExpectLocateDialog(const TempDir& dir) {
  Process p(MakeOkPatcher(dir), "ixopatch.exe");
  HWND dialog = WaitForLocateDialog(p.pid());
  ASSERT_TRUE(dialog) << "no locate dialog";
  EXPECT_EQ(e2e::ControlText(dialog, IDC_FOLDER_EDIT), "c:\\");
  e2e::ClickButton(dialog, IDCANCEL);
  EXPECT_EQ(p.WaitExit(), 0u);
}

TEST(InstallFolder, FromTheUninstallEntry) {
  struct Case {
    const char* why;
    bool withNul;
    DWORD type;
  };
  const Case cases[] = {
      {"a text value with its NUL", true, REG_SZ},
      {"a value stored without its terminating NUL", false, REG_SZ},
      {"a value of another type is read as text all the same", true, REG_BINARY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    e2e::MakeClient(dir / "client", kFromBuild);
    ProgramFilesClient decoy;  // must not be taken while the uninstall entry exists
    MachineKey uninstall(kUninstallKey, true);
    std::string value = dir / "client\\uninstall.exe";  // a 13-character file name
    if (c.withNul) value += '\0';
    ASSERT_TRUE(uninstall.Set("UninstallString", value, c.type));
    ExpectPatchedIn(dir, dir / "client");
    EXPECT_FALSE(e2e::FileExists(decoy.folder + "\\patch_log.log"));
  }
}

TEST(InstallFolder, ProgramFilesWhenThereIsNoUninstallEntry) {
  TempDir dir;
  MachineKey noUninstall(kUninstallKey, false);
  ProgramFilesClient client;
  ExpectPatchedIn(dir, client.folder);
}

// An uninstall entry that names no usable folder leaves the folder empty: Program Files
// is not tried, and the user is asked.
TEST(InstallFolder, UnusableUninstallEntryLeadsToTheDialog) {
  struct Case {
    const char* why;
    const char* value;  // null: the key without the value
  };
  const std::string tooLong(300, 'x');
  const Case cases[] = {
      {"the key without the value", nullptr},
      {"a value shorter than the uninstaller's 13-character name", "C:\\x.exe"},
      {"a value too long for the folder buffer", tooLong.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    ProgramFilesClient decoy;
    MachineKey uninstall(kUninstallKey, true);
    if (c.value) {
      ASSERT_TRUE(uninstall.Set("UninstallString", std::string(c.value) + '\0'));
    }
    ExpectLocateDialog(dir);
    EXPECT_FALSE(e2e::FileExists(decoy.folder + "\\patch_log.log"));
  }
}

}  // namespace
