// Stands in for a library planted beside a downloaded patcher, or in the folder it is
// started from, under the name of a system library. Whoever loads it leaves
// "<its path>.loaded" beside it; it then refuses to load, so nothing ever calls into it.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char path[MAX_PATH + 8];
  const DWORD len = GetModuleFileNameA(instance, path, MAX_PATH);
  if (len > 0 && len < MAX_PATH) {
    lstrcpyA(path + len, ".loaded");
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return FALSE;
}
