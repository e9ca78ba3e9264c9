/*
 * Builds patchers whose engine succeeds, puts a recording program where a run will start one and
 * reads back what it recorded, keeps throwaway keys under HKEY_LOCAL_MACHINE, and drives the
 * locate dialog and the shell's folder browser from outside. Most helpers poll through WaitFor and
 * the window finders of e2e_support, so each gives up after a bounded wait rather than blocking.
 * BrowseTo needs the locate dialog already found, since it clicks Browse there and then reads the
 * browser's tree through memory it places in that process.
 */
#include "client_run_support.h"

#include <gtest/gtest.h>
#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "patch_run_support.h"
#include "resource_ids.h"

namespace e2e::client {

const char kSuccessText[] = "IXO client upgraded from 1022 to 1031.";
const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\IXO";

std::string MakeOkPatcher(const TempDir& dir) { return MakeOkPatcher(dir, VersionRecord(kFromBuild, kToBuild)); }

std::string MakeOkPatcher(const TempDir& dir, const Bytes& versionRecord) {
  std::optional<Bytes> engine = ReadFileBytes(BinPath("ok_engine.dll"));
  // An empty string means ok_engine.dll could not be read beside the driver; no patcher file is
  // written then.
  if (!engine) return "";
  return MakePatcher(dir / "ixopatch.exe", {{"versionInfoFile.txt", versionRecord},
                                            {"IXO1022-1031.rtp", ToBytes("patch")},
                                            {"patchw32.dll", *engine}});
}

bool PlaceRecorder(const std::string& program) {
  return CopyFileA(BinPath("record_start.exe").c_str(), program.c_str(), FALSE) != 0;
}

std::optional<StartRecord> WaitForStartRecord(const std::string& program, DWORD timeoutMs) {
  // The record lies beside the program with its extension swapped, e.g. C:\t\run.exe gives
  // C:\t\run.txt; a path without a dot keeps its whole name before .txt.
  const std::string record = program.substr(0, program.find_last_of('.')) + ".txt";
  std::optional<std::string> text;
  WaitFor([&] { return (text = ReadFileText(record)).has_value(); }, timeoutMs);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  // Only pieces ended by LF count, so text after the last LF is dropped; the record must hold
  // exactly three LF-ended lines, else nullopt.
  for (size_t lf; (lf = text->find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text->substr(start, lf - start));
  }
  if (lines.size() != 3) return std::nullopt;
  return StartRecord{lines[0], lines[1], lines[2]};
}

MachineKey::MachineKey(const char* path, bool create) : path_(path) {
  // Deleting first clears a key left by an earlier run; the result is ignored because the key may
  // well be absent.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_);
  if (create) {
    // On failure key_ stays null and every Set returns false.
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
}

MachineKey::~MachineKey() {
  if (key_) RegCloseKey(key_);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_);
}

bool MachineKey::Set(const char* name, const std::string& bytes, DWORD type) {
  // The byte count is taken as given, so a REG_SZ value carries a terminating NUL only when
  // `bytes` ends in one.
  return key_ && RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

std::string ProgramFilesDir() {
  char value[MAX_PATH] = "";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    // One byte is held back so value stays NUL-ended even when the stored text fills the buffer;
    // on any failure value stays empty.
    DWORD size = sizeof value - 1;
    RegQueryValueExA(key, "ProgramFilesDir", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
  }
  return value;
}

std::string Lower(std::string text) {
  // The cast keeps bytes above 127 from reaching tolower as negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

MessageBoxInfo AnswerBox(DWORD pid, const std::string& caption, const std::string& text, bool icon) {
  std::optional<MessageBoxInfo> box = WaitForMessageBox(pid);
  if (!box) {
    // A non-fatal failure: the test goes on with an empty MessageBoxInfo whose hwnd is null.
    ADD_FAILURE() << "no message box; expected \"" << caption << "\"";
    return {};
  }
  EXPECT_EQ(box->caption, caption);
  EXPECT_EQ(box->text, text);
  EXPECT_EQ(HasIcon(box->hwnd), icon) << caption;
  CloseMessageBox(box->hwnd);
  // CloseMessageBox only posts the click, so the box is gone only once its own thread has handled
  // it.
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(box->hwnd); })) << "the box did not close";
  return *box;
}

HWND WaitForLocateDialog(DWORD pid, HWND previous) {
  if (previous && !WaitFor([&] { return !IsWindow(previous); })) return nullptr;
  return WaitForWindow(pid, "#32770", "IXO");
}

void SetFolderText(HWND dialog, const std::string& text) {
  SendMessageA(GetDlgItem(dialog, IDC_FOLDER_EDIT), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

namespace {

// The text of the folder tree's selected item, read through memory of the browser's
// process (the item record and its text must lie there).
std::string SelectedTreeText(HANDLE process, HWND tree, char* remote) {
  const LRESULT item = SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0);
  if (!item) return "";
  TVITEMA query = {};
  query.mask = TVIF_TEXT;
  query.hItem = reinterpret_cast<HTREEITEM>(item);
  // The text buffer lies right behind the TVITEMA in the remote block, so the tree's process
  // writes the item's name there.
  query.pszText = remote + sizeof query;
  query.cchTextMax = MAX_PATH;
  char text[MAX_PATH] = "";
  if (!WriteProcessMemory(process, remote, &query, sizeof query, nullptr) ||
      !SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(remote)) ||
      !ReadProcessMemory(process, remote + sizeof query, text, sizeof text - 1, nullptr)) {
    return "";
  }
  return text;
}

}  // namespace

bool BrowseTo(DWORD pid, HWND dialog, const std::string& folder) {
  ClickButton(dialog, IDC_BROWSE);
  HWND browser = WaitForWindow(pid, "#32770", "Browse for Folder");
  HWND tree = browser ? FindWindowExA(browser, nullptr, "SysTreeView32", nullptr) : nullptr;
  if (!tree) return false;
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ, FALSE, pid);
  if (!process) return false;
  // The selection message takes a path in the browser's own address space. The browser
  // may still be filling its tree when it shows, which can undo an early selection: the
  // selection is repeated until the tree shows the folder selected.
  const size_t size = sizeof(TVITEMA) + MAX_PATH + folder.size() + 1;
  // Remote block layout: the TVITEMA, then MAX_PATH bytes for the item text, then the folder path
  // with its NUL.
  auto* remote = static_cast<char*>(VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  char* remotePath = remote ? remote + sizeof(TVITEMA) + MAX_PATH : nullptr;
  // The tree shows only the last path component, so that is compared with ASCII case ignored:
  // C:\Games\IXO gives ixo, and a path without a backslash is taken whole.
  const std::string leaf = Lower(folder.substr(folder.find_last_of('\\') + 1));
  const bool selected =
      remote && WriteProcessMemory(process, remotePath, folder.c_str(), folder.size() + 1, nullptr) &&
      WaitFor([&] {
        // TRUE in wParam marks lParam as a path; the 50 ms pause lets the tree move its selection
        // before it is read.
        SendMessageA(browser, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(remotePath));
        Sleep(50);
        return Lower(SelectedTreeText(process, tree, remote)) == leaf;
      }, 5000);
  if (selected) ClickButton(browser, IDOK);
  if (remote) VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  CloseHandle(process);
  return selected && WaitFor([&] { return !IsWindow(browser); });
}

}  // namespace e2e::client
