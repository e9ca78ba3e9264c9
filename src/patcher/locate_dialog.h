// The modal dialog (template 101) in which the user points the patcher to the client
// folder: type it or browse for it; OK creates it with any missing parents.
#pragma once

#include <windows.h>

class LocateFolderDialog {
 public:
  // Runs the dialog on the caller's folder text, which it shows at start and rewrites
  // on OK and on Browse. Returns IDOK, IDCANCEL, or -1 when the dialog cannot be shown.
  INT_PTR Run(char (&folder)[MAX_PATH]);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void OnOk();
  void OnBrowse();

  HWND hwnd_ = nullptr;
  char* folder_ = nullptr;  // the caller's MAX_PATH buffer, during Run
};

// Creates the folder and every missing parent. 1 when the folder exists afterwards.
int CreateFolderTree(const char* path);
