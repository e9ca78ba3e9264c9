// console.h on Win32.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"

namespace ixo::tools {

namespace {

std::string Utf8Of(const wchar_t* text) {
  // With length -1 the count includes the terminating NUL; 1 or less means an empty string or a
  // failed conversion.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  // Drops the terminating NUL that the conversion wrote.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

UINT g_outputCodePage = 0;  // to put back, or 0
void RestoreCodePage() {
  if (g_outputCodePage != 0) SetConsoleOutputCP(g_outputCodePage);
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // If the wide command line cannot be split, argv is used as the code page gives it.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(Utf8Of(wide[i]));
  LocalFree(wide);
  return args;
}

void UseUtf8Console() {
  const UINT current = GetConsoleOutputCP();  // 0 without a console
  if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    g_outputCodePage = current;
    // The code page is saved, and restored at exit, only when it was actually changed.
    std::atexit(RestoreCodePage);
  }
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

unsigned TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width >= 20) return static_cast<unsigned>(width);
  }
  return 80;
}

namespace {
void (*g_onStop)() = nullptr;
BOOL WINAPI StopControl(DWORD) {
  g_onStop();
  // TRUE marks the event handled, so the default handler that ends the process does not run as
  // well.
  return TRUE;
}
}  // namespace

void InstallStopHandler(void (*onStop)()) {
  g_onStop = onStop;
  SetConsoleCtrlHandler(StopControl, TRUE);
}

void RemoveFileNow(const char* path) {
  wchar_t wide[4096];  // the clean-up keeps paths of fewer bytes than that
  // A stack buffer keeps this free of allocation; a path that is not valid UTF-8 or does not fit
  // deletes nothing.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 4096) > 0) DeleteFileW(wide);
}

void ExitNow(int code) {
  // _exit skips atexit handlers, so the console code page is put back here directly.
  RestoreCodePage();
  _exit(code);
}

}  // namespace ixo::tools
