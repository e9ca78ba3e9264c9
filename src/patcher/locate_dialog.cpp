/*
 * Drives the dialog that asks the user for the client folder and creates the typed folder tree.
 * Run publishes the object in s_running before DialogBoxParamA, so WM_INITDIALOG can store it in
 * the window's DWLP_USER slot, and later messages read it back from there. OK copies the edit text
 * straight into the caller's buffer and closes only once the folder exists. Browse replaces the
 * text with a folder chosen in the shell.
 */
#include "locate_dialog.h"

#include <shlobj.h>

#include <cstring>

#include "patcher_app.h"
#include "resources/resource_ids.h"

namespace {
LocateFolderDialog* s_running = nullptr;  // the object whose dialog is being created
}

// Returns 1 when the path exists or was made, creating missing parents first by recursing on the
// text before the last backslash. For example, with C:\A missing, C:\A\B makes C:\A and then
// C:\A\B.
int CreateFolderTree(const char* path) {
  if (CreateDirectoryA(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  const size_t len = std::strlen(path);
  if (len == 0) return 0;
  size_t cut = 0;
  for (size_t i = len - 1; i >= 1; --i) {
    if (path[i] == '\\') {
      cut = i;
      break;
    }
  }
  // A path with no backslash after its first character has no parent to make, so the failure
  // stands.
  if (cut == 0 || cut >= MAX_PATH) return 0;
  char parent[MAX_PATH];
  std::memcpy(parent, path, cut);
  parent[cut] = '\0';
  if (!CreateFolderTree(parent)) return 0;
  // A typed folder that ends in a backslash names the folder just made: there is nothing
  // left to create (asking again would fail with "already exists").
  if (cut == len - 1) return 1;
  return CreateDirectoryA(path, nullptr) ? 1 : 0;
}

INT_PTR LocateFolderDialog::Run(char (&folder)[MAX_PATH]) {
  folder_ = folder;
  s_running = this;
  const INT_PTR result = DialogBoxParamA(g_instance, MAKEINTRESOURCEA(IDD_LOCATE_FOLDER), GetActiveWindow(),
                                         DialogProc, 0);
  s_running = nullptr;
  hwnd_ = nullptr;
  folder_ = nullptr;
  return result;
}

INT_PTR CALLBACK LocateFolderDialog::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    LocateFolderDialog* self = s_running;
    if (!self) return TRUE;
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
    SetWindowTextA(hwnd, "IXO");
    SetDlgItemTextA(hwnd, IDC_FOLDER_EDIT, self->folder_);
    return TRUE;
  }
  // This is null before WM_INITDIALOG has stored the object, and for every message when Run found
  // no object in s_running.
  auto* self = reinterpret_cast<LocateFolderDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (msg != WM_COMMAND || !self) return FALSE;
  switch (LOWORD(wParam)) {
    case IDOK:
      self->OnOk();
      return TRUE;
    case IDCANCEL:
      EndDialog(hwnd, IDCANCEL);
      return TRUE;
    case IDC_BROWSE:
      if (HIWORD(wParam) == BN_CLICKED) {
        self->OnBrowse();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void LocateFolderDialog::OnOk() {
  GetDlgItemTextA(hwnd_, IDC_FOLDER_EDIT, folder_, MAX_PATH);
  // On failure the dialog stays open, and the typed text is already in folder_, so the user can
  // correct it.
  if (!CreateFolderTree(folder_)) {
    MessageBoxA(hwnd_, "Can't create folder", "Is it possible that the folder was not valid?", MB_ICONWARNING);
    return;
  }
  EndDialog(hwnd_, IDOK);
}

void LocateFolderDialog::OnBrowse() {
  BROWSEINFOA info = {};
  info.hwndOwner = hwnd_;
  info.lpszTitle = "Choose folder";
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  LPITEMIDLIST item = SHBrowseForFolderA(&info);
  if (!item) return;
  char path[MAX_PATH];
  if (SHGetPathFromIDListA(item, path)) {
    std::memcpy(folder_, path, std::strlen(path) + 1);
    SetDlgItemTextA(hwnd_, IDC_FOLDER_EDIT, folder_);
  }
  CoTaskMemFree(item);
}
