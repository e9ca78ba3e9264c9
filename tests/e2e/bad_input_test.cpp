// Bad input on the Win32 side, each row a clear error or a sound result, and after every
// run the sentinel tree around the client folder byte for byte as it was: the command line
// ("/patches" names that lead out of the cache folder, quotes), registry values of other
// types, "boot.ini" (empty, a folder, locked, overflowing, UTF-16) and the file system
// (folders and files in use where the run writes, paths near 260 characters). Rows covered
// elsewhere are not repeated: long "/path" and "/patches" values (locate_dialog_test,
// handover_test), other registry values (install_folder_test), a held patch file or log
// (payload_test, progress_window_test), a missing cache folder or compiled.code
// (payload_test, engine_binding_test), a folder named tolm.dll (locate_dialog_test).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_run_support.h"
#include "patch_run_support.h"
#include "resource_ids.h"
#include "sentinel_support.h"

namespace {

using e2e::Box;
using e2e::Concat;
using e2e::Lines;
using e2e::Process;
using e2e::SentinelTree;
using namespace e2e::client;

const char kPatchBoxText[] = "Error extracting embedded patch file\n\rcheck if there is enough free space on drive";
const char kDllBoxText[] = "Error extracting embedded patch dll\n\rcheck if there is enough free space on drive ";

// The run found the client and patched it: the success box, "done" last in its log. The
// log is read once the patcher has ended: it holds the file open, unshared, to the end.
void ExpectPatched(Process& p, const std::string& client) {
  AnswerBox(p.pid(), "Patch applied", kSuccessText, false);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_EQ(e2e::LogFileLines(client).back(), "done");
}

// The run found no client folder: the locate dialog opens on "c:\", and is cancelled.
void ExpectLocateDialogOnCDriveThenCancel(const Process& p) {
  HWND dialog = WaitForLocateDialog(p.pid());
  ASSERT_TRUE(dialog) << "no locate dialog";
  EXPECT_EQ(e2e::ControlText(dialog, IDC_FOLDER_EDIT), "c:\\");
  e2e::ClickButton(dialog, IDCANCEL);
}

// Another program's handle on a file or folder, without any sharing, for the length of a row.
class Held {
 public:
  explicit Held(const std::string& path)
      : handle_(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "could not hold " << path;
  }
  ~Held() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  HANDLE handle_;
};

// --- The command line ----------------------------------------------------------------

// A "/patches" name is put into "<client>\cache\ixopatch<name>.exe". One holding a
// separator would lead out of the cache folder ("\..\..\x" started the client's x.exe
// before the hand-over refused such names): the chain ends silently, as after a failed
// start, and nothing is started anywhere.
TEST(BadInput, ChainNameLeadingOutOfTheCacheFolderStartsNothing) {
  struct Case {
    const char* patches;
    const char* why;
  };
  const Case cases[] = {
      {"\\..\\..\\x", "<client>\\cache\\ixopatch\\..\\..\\x.exe is <client>\\x.exe"},
      {"/../../x", "forward slashes are separators too"},
      {"\\..\\..\\..\\x+y", "the client's parent folder, with a chain behind"},
      {"..\\..\\..\\x", "\"ixopatch..\" is a folder name that \"..\" takes back"},
      {"x\\..\\..\\..\\x", "a name that only later turns back"},
      {"c:\\x", "a drive inside the name"},
      {":x", "a stream of a file named ixopatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.patches) + ": " + c.why);
    SentinelTree t;
    ASSERT_TRUE(PlaceRecorder(t.client() + "\\x.exe"));
    ASSERT_TRUE(PlaceRecorder(t.client() + "\\cache\\x.exe"));
    ASSERT_TRUE(PlaceRecorder(t.dir() / "x.exe"));
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, "ixopatch.exe /path=\"" + t.client() + "\" /patches=" + c.patches);
    // Nothing is started; the player is told which patcher could not be (123: a name no
    // file may have).
    std::string first = c.patches;
    first = first.substr(0, first.find('+'));
    const std::string program = t.client() + "\\cache\\ixopatch" + first + ".exe";
    AnswerBox(p.pid(), "Error starting the next patcher",
              "The patch has been applied, but the next patcher could not be started:\n" + program +
                  "\n(error 123)\n\nRun that patcher again to finish updating IXO.",
              true);
    EXPECT_EQ(p.WaitExit(), 0u) << "the run did not end";
    Sleep(500);  // a started stand-in would have recorded by now
    EXPECT_FALSE(e2e::FileExists(t.client() + "\\x.txt")) << "started the client's x.exe";
    EXPECT_FALSE(e2e::FileExists(t.client() + "\\cache\\x.txt")) << "started cache\\x.exe";
    EXPECT_EQ(t.Changes(), "");
    const e2e::Lines log = e2e::LogFileLines(t.client());
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "done") << "the patch itself is applied";
    EXPECT_EQ(log.back(), "error starting " + program + " error=123");
  }
}

// Quotes that do not pair up: a value opened by a quote that never closes runs to the next
// blank; an empty quoted value names no folder, so the user is asked.
TEST(BadInput, UnpairedOrEmptyQuotesInThePathOption) {
  {
    SCOPED_TRACE("an opening quote without its closing one");
    SentinelTree t;
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, "ixopatch.exe /path=\"" + t.client());
    ExpectPatched(p, t.client());
    EXPECT_EQ(p.WaitExit(), 0u);
    EXPECT_EQ(t.Changes(), "");
  }
  {
    SCOPED_TRACE("an empty quoted value");
    SentinelTree t;
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, "ixopatch.exe /path=\"\" /start_client");
    ExpectLocateDialogOnCDriveThenCancel(p);
    EXPECT_EQ(p.WaitExit(), 0u);
    EXPECT_EQ(t.Changes(), "");
  }
}

// --- Registry values -----------------------------------------------------------------

// "UninstallString" of types other than text (install_folder_test has the binary type,
// values without their NUL, too short and too long): only the bytes up to the first NUL
// count, nothing is expanded, and a value naming no client folder leads to the dialog.
TEST(BadInput, UninstallStringOfOtherTypes) {
  struct Case {
    const char* why;
    DWORD type;
    bool names;  // the value names the client's uninstaller, else it names no client
  };
  const Case cases[] = {
      {"a list of texts: the first one counts", REG_MULTI_SZ, true},
      {"a text to expand: taken as it stands, %TEMP% and all", REG_EXPAND_SZ, false},
      {"a number: four bytes, shorter than the uninstaller's name", REG_DWORD, false},
      {"an empty value", REG_SZ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SentinelTree t;
    MachineKey uninstall(kUninstallKey, true);
    std::string value;
    if (c.type == REG_MULTI_SZ) value = t.client() + "\\uninstall.exe" + '\0' + "C:\\elsewhere\\uninstall.exe" + '\0' + '\0';
    if (c.type == REG_EXPAND_SZ) value = std::string("%TEMP%\\client\\uninstall.exe") + '\0';
    if (c.type == REG_DWORD) value = std::string("\x01\x04\0\0", 4);
    ASSERT_TRUE(uninstall.Set("UninstallString", value, c.type));
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, "ixopatch.exe");
    if (c.names) {
      ExpectPatched(p, t.client());
    } else {
      ExpectLocateDialogOnCDriveThenCancel(p);
    }
    EXPECT_EQ(p.WaitExit(), 0u);
    EXPECT_EQ(t.Changes(), "");
  }
}

// --- boot.ini ------------------------------------------------------------------------

// A client folder chosen in the locate dialog whose "boot.ini" cannot give a build reads
// as build 0, and numbers past 32 bits saturate (never wrap into the wanted 1022): the
// "Incorrect version" box, then the dialog again.
TEST(BadInput, DamagedBootIniReadsAsAnotherBuild) {
  struct Case {
    const char* why;
    std::function<void(const std::string& bootIni)> damage;
    bool hold;
    const char* build;
  };
  const std::string utf16 = std::string("\xFF\xFE", 2) + [] {
    std::string wide;
    for (char c : std::string("[client]\r\nbuild=1022\r\n")) wide += std::string(1, c) + '\0';
    return wide;
  }();
  const Case cases[] = {
      {"empty", [](const std::string& f) { e2e::WriteFileText(f, ""); }, false, "0"},
      {"a folder", [](const std::string& f) { DeleteFileA(f.c_str()); e2e::MakeDir(f); }, false, "0"},
      {"held by another program without sharing", [](const std::string&) {}, true, "0"},
      {"2^32 + 1022", [](const std::string& f) { e2e::WriteFileText(f, "build=4294968318\r\n"); }, false,
       "2147483647"},
      {"far below the smallest number", [](const std::string& f) { e2e::WriteFileText(f, "build=-99999999999\r\n"); },
       false, "-2147483648"},
      {"UTF-16 with its byte order mark", [&utf16](const std::string& f) { e2e::WriteFileText(f, utf16); }, false,
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SentinelTree t;
    const std::string notClient = t.dir() / "not-a-client";
    e2e::MakeDir(notClient);
    c.damage(t.client() + "\\boot.ini");
    std::unique_ptr<Held> held;
    if (c.hold) held = std::make_unique<Held>(t.client() + "\\boot.ini");
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, "ixopatch.exe /path=\"" + notClient + "\"");
    HWND dialog = WaitForLocateDialog(p.pid());
    ASSERT_TRUE(dialog) << "no locate dialog";
    SetFolderText(dialog, t.client());
    e2e::ClickButton(dialog, IDOK);
    AnswerBox(p.pid(), "Incorrect version",
              "Incorrect version, this patch file should be applied to version 1022 but the client found at " +
                  t.client() + " is version " + c.build,
              true);
    dialog = WaitForLocateDialog(p.pid(), dialog);
    ASSERT_TRUE(dialog) << "the dialog did not open again";
    e2e::ClickButton(dialog, IDCANCEL);
    EXPECT_EQ(p.WaitExit(), 0u);
    EXPECT_FALSE(e2e::FileExists(t.client() + "\\patch_log.log"));
    EXPECT_EQ(t.Changes(), "");
  }
}

// --- The file system -----------------------------------------------------------------

const Lines kUpToExtraction = {"starting", "Applying patch", "extracting embedded files"};

// Whatever stands where the run writes its two files ends the run in that file's box,
// with the system's code in the log line.
TEST(BadInput, FolderOrHeldFileWhereTheExtractionWritesEndsInItsBox) {
  struct Case {
    const char* why;
    const char* name;  // in the cache folder
    bool folder;       // a folder stands there, else a file held without sharing
    const char* code;
  };
  const Case cases[] = {
      {"a folder named like the patch file", "IXO1022-1031.rtp", true, "5"},
      {"a folder named like the engine", "patchw32.dll", true, "5"},
      {"the engine held by another program", "patchw32.dll", false, "32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SentinelTree t;
    const std::string target = t.client() + "\\cache\\" + c.name;
    std::unique_ptr<Held> held;
    if (c.folder) {
      e2e::MakeDir(target + "\\inside");
    } else {
      e2e::WriteFileText(target, "held");
      held = std::make_unique<Held>(target);
    }
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, e2e::PathCommandLine(t.client()));
    const e2e::RunOutcome run = e2e::RunToEnd(p);
    const bool patchFile = std::string(c.name) == e2e::kPatchEntry;
    const std::string line = "Erro calling CreateFile(" + target + ") error=" + c.code;
    EXPECT_EQ(e2e::LogFileLines(t.client()),
              Concat(kUpToExtraction, patchFile ? Lines{line, "error extracting embedded patch file"} : Lines{line}));
    EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Error extracting file", patchFile ? kPatchBoxText : kDllBoxText),
                                           e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
    EXPECT_EQ(run.exitCode, 0u);
    held.reset();
    EXPECT_TRUE(c.folder ? e2e::FileExists(target + "\\inside") : e2e::ReadFileText(target) == std::string("held"))
        << "what stood there was changed";
    EXPECT_EQ(t.Changes(), "");
  }
}

// "script\compiled.code" in the way of its touch, and the log file in the way of the log:
// each is reported or passed over, and the patch still counts as applied.
TEST(BadInput, CompiledCodeOrLogInTheWayLeavesTheRunSuccessful) {
  struct Case {
    const char* why;
    std::function<void(const std::string& client)> setup;
    bool hold;        // compiled.code held without sharing
    const char* line;  // the touch's log line, "" for none
  };
  const Case cases[] = {
      {"compiled.code held by another program: sharing does not guard its attributes, so it is touched",
       [](const std::string&) {}, true, ""},
      {"a folder named compiled.code",
       [](const std::string& c) {
         DeleteFileA((c + "\\script\\compiled.code").c_str());
         e2e::MakeDir(c + "\\script\\compiled.code");
       },
       false, "error=5"},
      {"compiled.code read-only: the stamps are attributes, so it is touched",
       [](const std::string& c) {
         SetFileAttributesA((c + "\\script\\compiled.code").c_str(), FILE_ATTRIBUTE_READONLY);
       },
       false, ""},
      {"a folder named patch_log.log: the lines go to the window only",
       [](const std::string& c) { e2e::MakeDir(c + "\\patch_log.log"); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SentinelTree t;
    c.setup(t.client());
    std::unique_ptr<Held> held;
    if (c.hold) held = std::make_unique<Held>(t.client() + "\\script\\compiled.code");
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, e2e::PathCommandLine(t.client()));
    const e2e::RunOutcome run = e2e::RunToEnd(p);
    EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
    const Lines view = e2e::SplitLines(run.window.view);
    ASSERT_GE(view.size(), 2u);
    EXPECT_EQ(view.back(), "done");
    const std::string touch = view[view.size() - 2];
    if (c.line[0]) {
      EXPECT_EQ(touch, "unable to open " + t.client() + "\\script\\compiled.code, " + c.line);
    } else {
      EXPECT_EQ(touch, "updating timestamp on compiled.code");
    }
    EXPECT_EQ(t.Changes(), "");
  }
}

// The client folder's length decides which paths fit 260 characters: at 236 characters
// the patch file's path just fits and the run goes through; one more and it does not,
// which is reported like a file that cannot be created (206), never written cut.
TEST(BadInput, ClientFolderNearThePathLimit) {
  for (size_t length : {size_t{236}, size_t{237}, size_t{246}}) {
    SCOPED_TRACE(std::to_string(length) + " characters");
    SentinelTree t;
    std::string folder = t.client();
    while (length - folder.size() > 42) folder += "\\" + std::string(40, 'd');
    folder += "\\" + std::string(length - folder.size() - 1, 'e');
    ASSERT_EQ(folder.size(), length);
    e2e::MakeClient(folder, kFromBuild);
    ASSERT_TRUE(e2e::FileExists(folder + "\\tolm.dll"));
    const std::string patcher = MakeOkPatcher(t.dir());
    t.Seal();
    Process p(patcher, e2e::PathCommandLine(folder));
    const e2e::RunOutcome run = e2e::RunToEnd(p);
    const std::string patchPath = folder + "\\cache\\" + e2e::kPatchEntry;
    if (patchPath.size() <= 259) {
      EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", kSuccessText)}));
      EXPECT_TRUE(e2e::FileExists(patchPath));
    } else {
      // From 246 characters on the log file's own path does not fit either: the view says so.
      const Lines before = folder.size() + 14 <= 259 ? kUpToExtraction
                                                     : Concat({"Error creating log file, nothing will be written to log"},
                                                              kUpToExtraction);
      EXPECT_EQ(e2e::SplitLines(run.window.view), Concat(before, {"Erro calling CreateFile(" + patchPath + ") error=206",
                                                           "error extracting embedded patch file"}));
      EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Error extracting file", kPatchBoxText),
                                             e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
    }
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(t.Changes(), "");
  }
}

}  // namespace
