// Runs that get past the patch: a patcher whose engine succeeds, stand-ins for the
// programs a run starts, registry values of the local machine, and the locate dialog
// with the shell's folder browser, driven from outside.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "e2e_support.h"

namespace e2e::client {

constexpr int kFromBuild = 1022;
constexpr int kToBuild = 1031;
extern const char kSuccessText[];  // "IXO client upgraded from 1022 to 1031."

// dir\ixopatch.exe: a patcher from 1022 to 1031 whose engine succeeds at once; or with
// the version record given.
std::string MakeOkPatcher(const TempDir& dir);
std::string MakeOkPatcher(const TempDir& dir, const Bytes& versionRecord);

// Puts the recording stand-in (helpers/record_start.cpp) at `program`.
bool PlaceRecorder(const std::string& program);

struct StartRecord {
  std::string commandLine;  // as the started process got it
  std::string arguments;    // behind the program's name
  std::string currentDir;
};
// What the stand-in at `program` recorded; nullopt when it did not run within the time.
std::optional<StartRecord> WaitForStartRecord(const std::string& program, DWORD timeoutMs = 10000);

// A key under HKEY_LOCAL_MACHINE that exists only for the length of a test: removed with
// its values when the object is made (unless `create`) and when it goes.
class MachineKey {
 public:
  MachineKey(const char* path, bool create);
  ~MachineKey();
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  // Stores exactly these bytes with this type (a text with or without its NUL).
  bool Set(const char* name, const std::string& bytes, DWORD type = REG_SZ);

 private:
  const char* path_;
  HKEY key_ = nullptr;
};

extern const char kUninstallKey[];  // "Software\Microsoft\Windows\CurrentVersion\Uninstall\IXO"
// The machine's "ProgramFilesDir", as the patcher reads it.
std::string ProgramFilesDir();

std::string Lower(std::string text);

// Waits for a message box of the process, checks its caption, text and whether it shows
// an icon, closes it with OK and waits until it is gone. Returns what the box showed
// (hwnd no longer valid).
MessageBoxInfo AnswerBox(DWORD pid, const std::string& caption, const std::string& text, bool icon);

// The locate dialog: a #32770 window captioned "IXO" of the process. With `previous`,
// waits for that window to go first, so that a reopened dialog is not taken for the old.
HWND WaitForLocateDialog(DWORD pid, HWND previous = nullptr);
// Types into the dialog's folder edit (id 1000).
void SetFolderText(HWND dialog, const std::string& text);
// Clicks Browse, selects `folder` in the shell's "Browse for Folder" window and confirms
// it there. false when the browser did not come or refused the folder.
bool BrowseTo(DWORD pid, HWND dialog, const std::string& folder);

}  // namespace e2e::client
