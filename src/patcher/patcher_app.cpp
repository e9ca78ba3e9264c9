/*
 * Defines the shared instance handle, the non-blocking queue drain, the ownerless error box, and a
 * formatter that measures its text before writing it.
 */
#include "patcher_app.h"

#include <cstdarg>
#include <cstdio>

HINSTANCE g_instance = nullptr;

void DrainMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void ShowErrorBox(const char* text, const char* caption) { MessageBoxA(nullptr, text, caption, MB_ICONERROR | MB_OK); }

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // Room for the terminator vsnprintf writes, which is dropped again; a zero length or an error
    // leaves the text empty.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}
