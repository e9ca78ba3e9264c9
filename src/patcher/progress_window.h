// The one progress-and-log window (dialog template 104): a heading, the log view, the
// current file, a file count with the overall bar, and the per-file bar. Every logged
// line also goes to "patch_log.log" in the client folder. Closing the window ends the
// process at once with exit code 0, wherever the run stands.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class ProgressWindow {
 public:
  // Creates and shows the modeless dialog; its initialisation opens "patch_log.log" in the
  // client folder, keeps what an earlier run wrote and appends after it. When the file
  // cannot be opened, the view's first line says so and the lines reach the view only.
  void Create(const char* clientFolder);

  // Appends text and CR LF to the view and the log file (one write call per line).
  // A null text, or no dialog yet, changes nothing. Returns whether the dialog exists.
  bool LogLine(const char* text);
  void SetHeading(const char* text);
  void SetCurrentFile(const char* text);
  void SetFileCount(int32_t total);       // stored only; shown by FinishFile
  void SetFileProgress(int32_t position);  // drains the queue, then moves bar 1003
  void FinishFile();                      // counts a file, moves bar 1004, shows "%d/%d"

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  INT_PTR OnCommand(WPARAM wParam);

  HWND hwnd_ = nullptr;
  std::string line_;  // grows past 512 bytes for long engine texts instead of cutting them
  char clientFolder_[512] = {};
  // Null before the initialisation, INVALID_HANDLE_VALUE when it could not be opened. Open
  // to the end of the process on purpose (closed only by the user's close request): every
  // line logged before a termination is in the file.
  HANDLE logFile_ = nullptr;
  int32_t totalFiles_ = 0;
  int32_t doneFiles_ = 0;
};

// The one window, set by the run once the client folder is accepted.
extern ProgressWindow* g_progress;

// The run's entry points to the shared window; each is a no-op before it exists.
void CreateProgressWindow(const char* clientFolder);
bool LogLine(const char* text);
inline bool LogLine(const std::string& text) { return LogLine(text.c_str()); }
void SetHeading(const char* text);
void SetCurrentFile(const char* text);
void SetFileCount(int32_t total);
void SetFileProgress(int32_t position);
void FinishFile();
