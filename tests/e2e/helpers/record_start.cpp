// Stands in for a program the patcher starts (the next patcher of a chain, or the client
// "ixo.exe"): writes how it was started into its own path with ".txt" for ".exe", and
// exits. Three lines ended by LF: the whole command line as the process got it, the
// arguments (what the start-up code leaves behind the program's name) and the current
// folder. The record appears whole: it is written aside and then renamed into place.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR arguments, int) {
  char self[MAX_PATH];
  const DWORD len = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string record(self, len);
  const size_t dot = record.find_last_of('.');
  if (dot != std::string::npos) record.resize(dot);
  record += ".txt";

  char folder[MAX_PATH] = "";
  GetCurrentDirectoryA(MAX_PATH, folder);
  const std::string text = std::string(GetCommandLineA()) + "\n" + arguments + "\n" + folder + "\n";

  const std::string aside = record + ".part";
  HANDLE file = CreateFileA(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return MoveFileA(aside.c_str(), record.c_str()) ? 0 : 1;
}
