#include "progress_window.h"

#include <commctrl.h>

#include <cstdio>

#include "patcher_app.h"
#include "path_rules.h"
#include "progress_math.h"
#include "resources/resource_ids.h"

ProgressWindow* g_progress = nullptr;

namespace {
ProgressWindow* s_creating = nullptr;  // binds the dialog to its object during creation
}

void ProgressWindow::Create(const char* clientFolder) {
  totalFiles_ = 0;
  doneFiles_ = 0;
  std::snprintf(clientFolder_, sizeof clientFolder_, "%s", clientFolder);
  s_creating = this;
  CreateDialogParamA(g_instance, MAKEINTRESOURCEA(IDD_PROGRESS), nullptr, DialogProc, 0);
  s_creating = nullptr;
  if (hwnd_) {
    // The default focus that follows the initialisation selects the whole log view, so the
    // next line would replace what the initialisation logged (the log-file error line):
    // put the caret back at the end of the text.
    HWND view = GetDlgItem(hwnd_, IDC_LOG_VIEW);
    const int end = GetWindowTextLengthA(view);
    SendMessageA(view, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  }
}

INT_PTR CALLBACK ProgressWindow::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    ProgressWindow* self = s_creating;
    if (!self) return TRUE;
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
    self->OnInitDialog();
    return TRUE;
  }
  auto* self = reinterpret_cast<ProgressWindow*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (msg == WM_COMMAND && self) return self->OnCommand(wParam);
  return FALSE;
}

void ProgressWindow::OnInitDialog() {
  // The view keeps the whole log, however long the run; the default limit would stop it.
  SendDlgItemMessageA(hwnd_, IDC_LOG_VIEW, EM_SETLIMITTEXT, 0, 0);

  char path[MAX_PATH];
  if (ixo::JoinPath(path, clientFolder_, "patch_log.log")) {
    logFile_ = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    logFile_ = INVALID_HANDLE_VALUE;
  }
  if (logFile_ == INVALID_HANDLE_VALUE) {
    LogLine("Error creating log file, nothing will be written to log");
  } else {
    // An earlier run's log stays whole; this run's lines follow it.
    SetFilePointer(logFile_, 0, nullptr, FILE_END);
  }
  ShowWindow(hwnd_, SW_SHOW);
}

INT_PTR ProgressWindow::OnCommand(WPARAM wParam) {
  const int id = LOWORD(wParam);
  if (id == IDOK || id == IDCANCEL) {
    EndDialog(hwnd_, id);
    if (logFile_ && logFile_ != INVALID_HANDLE_VALUE) CloseHandle(logFile_);
    // The user closed the window: the run is abandoned wherever it stands.
    TerminateProcess(GetCurrentProcess(), 0);
    return TRUE;
  }
  if (HIWORD(wParam) == 0) {
    SetWindowLongPtrA(hwnd_, DWLP_MSGRESULT, 0);
    return TRUE;
  }
  return FALSE;
}

bool ProgressWindow::LogLine(const char* text) {
  if (!hwnd_ || !text) return hwnd_ != nullptr;
  line_.assign(text);
  line_.append("\r\n");
  HWND view = GetDlgItem(hwnd_, IDC_LOG_VIEW);
  // Every line goes to the end of the log, wherever the player clicked or whatever they
  // selected in the view: inserting at the caret would scatter lines or replace text.
  const int end = GetWindowTextLengthA(view);
  SendMessageA(view, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  SendMessageA(view, EM_SCROLLCARET, 0, 0);
  SendMessageA(view, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(line_.c_str()));
  if (logFile_ && logFile_ != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(logFile_, line_.data(), static_cast<DWORD>(line_.size()), &written, nullptr);
  }
  return true;
}

void ProgressWindow::SetHeading(const char* text) {
  if (hwnd_) SetDlgItemTextA(hwnd_, IDC_HEADING, text);
}

void ProgressWindow::SetCurrentFile(const char* text) {
  if (hwnd_) SetDlgItemTextA(hwnd_, IDC_CURRENT_FILE, text);
}

void ProgressWindow::SetFileCount(int32_t total) { totalFiles_ = total; }

void ProgressWindow::SetFileProgress(int32_t position) {
  DrainMessages();
  if (hwnd_) SendDlgItemMessageA(hwnd_, IDC_FILE_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void ProgressWindow::FinishFile() {
  ++doneFiles_;
  if (!hwnd_) return;
  if (totalFiles_ != 0) {
    SendDlgItemMessageA(hwnd_, IDC_TOTAL_PROGRESS, PBM_SETPOS,
                        static_cast<WPARAM>(ixo::OverallPercent(doneFiles_, totalFiles_)), 0);
  }
  char count[28];
  std::snprintf(count, sizeof count, "%d/%d", static_cast<int>(doneFiles_), static_cast<int>(totalFiles_));
  SetDlgItemTextA(hwnd_, IDC_FILE_COUNT, count);
}

void CreateProgressWindow(const char* clientFolder) {
  static ProgressWindow window;
  g_progress = &window;
  window.Create(clientFolder);
}

bool LogLine(const char* text) { return g_progress && g_progress->LogLine(text); }
void SetHeading(const char* text) {
  if (g_progress) g_progress->SetHeading(text);
}
void SetCurrentFile(const char* text) {
  if (g_progress) g_progress->SetCurrentFile(text);
}
void SetFileCount(int32_t total) {
  if (g_progress) g_progress->SetFileCount(total);
}
void SetFileProgress(int32_t position) {
  if (g_progress) {
    g_progress->SetFileProgress(position);
  } else {
    DrainMessages();
  }
}
void FinishFile() {
  if (g_progress) g_progress->FinishFile();
}
