// A stand-in for the IXO client in the sample builds: it owns the client's main window
// (class "glimScreen"), notes in "client_started.txt" beside itself that it was started
// (with its command line), and ends after a few seconds or when asked to close.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_TIMER:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

void NoteStart(const char* commandLine) {
  char path[MAX_PATH];
  const DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return;
  char* slash = std::strrchr(path, '\\');
  if (!slash || static_cast<size_t>(slash - path) + sizeof "\\client_started.txt" > MAX_PATH) return;
  std::strcpy(slash, "\\client_started.txt");
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[512];
  const int n = std::snprintf(text, sizeof text, "IXO client started, command line: [%s]\r\n", commandLine);
  DWORD written = 0;
  if (n > 0) WriteFile(file, text, static_cast<DWORD>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show) {
  NoteStart(commandLine);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = "glimScreen";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowA("glimScreen", "IXO", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr,
                            nullptr, instance, nullptr);
  if (!hwnd) return 1;
  ShowWindow(hwnd, show);
  SetTimer(hwnd, 1, 5000, nullptr);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}
