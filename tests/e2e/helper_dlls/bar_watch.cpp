// A WH_CALLWNDPROC hook that a test installs on the patcher's thread: it appends every
// PBM_SETPOS that a progress bar of the thread receives, as "bar <control id> <position>",
// to the file named by the environment variable IXO_BAR_RECORD (which the patcher
// inherits from the test driver). The system loads this library into the patcher.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>

extern "C" __declspec(dllexport) LRESULT CALLBACK BarWatchProc(int code, WPARAM wParam, LPARAM lParam) {
  const CWPSTRUCT* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && message && message->message == PBM_SETPOS) {
    char path[MAX_PATH];
    const DWORD len = GetEnvironmentVariableA("IXO_BAR_RECORD", path, sizeof path);
    if (len > 0 && len < sizeof path) {
      HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "bar %d %d\r\n", GetDlgCtrlID(message->hwnd),
                                    static_cast<int>(message->wParam));
        DWORD written = 0;
        WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
        CloseHandle(file);
      }
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}
