// Stands in for the running client: owns a top-level window of class "glimScreen".
//   glim_window close    closes on WM_CLOSE and ends
//   glim_window refuse   ignores WM_CLOSE
//   glim_window freeze   stops answering messages once its window is up (a hung client)
//   glim_window linger   closes on WM_CLOSE, but its process stays (still holding files)
//   glim_window slow     closes on WM_CLOSE, and its process ends 1.5 s later
// Whatever it does, it ends by itself after a minute so that no test leaves it behind.
#include <windows.h>

#include <cstring>

namespace {

bool g_refuse = false;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      if (!g_refuse) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  g_refuse = std::strstr(commandLine, "refuse") != nullptr;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = "glimScreen";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowA("glimScreen", "IXO", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 1;
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  if (std::strstr(commandLine, "freeze")) {
    Sleep(60000);
    return 0;
  }
  const DWORD start = GetTickCount();
  SetTimer(hwnd, 1, 60000, nullptr);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  const DWORD left = 60000 - (GetTickCount() - start);
  if (std::strstr(commandLine, "linger") && left < 60000) Sleep(left);
  if (std::strstr(commandLine, "slow")) Sleep(1500);
  return 0;
}
