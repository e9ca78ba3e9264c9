// Stands in for the patch engine "patchw32.dll" in the end-to-end tests. The patch file
// named by the second quoted path of the command line is its script, one command a line:
//
//   cb <id>                     report <id> with a null data pointer
//   cb <id> text <rest>         report <id> with the rest of the line as text (may be empty)
//   cb <id> word <number>       report <id> with a pointer to a 32-bit word (0x.. allowed)
//   cb <id> repeat <n> <char>   report <id> with a text of n copies of char
//   idle <ms>                   keep reporting id 0 every 10 ms for ms milliseconds
//   result <number>             the code RTPatchApply32 returns (0 unless given)
//   end                         the script stops here; any bytes after it are payload
//
// It writes "engine_record.txt" beside itself, one event a line, each written at once:
//   call <command line>         then "flag <n>", first thing
//   cb <id>                     before each report, then what the report did on screen:
//     drained                   a message posted before the report was dispatched
//     bar <id> <pos>            PBM_SETPOS as sent to a progress bar (unclamped)
//     text <id> <text>          the text set on control 1006, 1011 or 1012
//     log <text>                the text inserted into the log view, CR LF taken off
//   returned <address> <empty|text|null>   what the report returned
//   idle                        the script starts idling
//   result <n>                  the code about to be returned
#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../../src/patcher/resources/resource_ids.h"

namespace {

typedef void*(__stdcall* Callback)(unsigned id, void* data);

HMODULE g_module = nullptr;
HANDLE g_record = INVALID_HANDLE_VALUE;

void Record(const std::string& line) {
  if (g_record == INVALID_HANDLE_VALUE) return;
  const std::string bytes = line + "\r\n";
  DWORD written = 0;
  WriteFile(g_record, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void OpenRecord() {
  char path[MAX_PATH];
  const DWORD len = GetModuleFileNameA(g_module, path, MAX_PATH);
  std::string folder(path, len);
  folder = folder.substr(0, folder.find_last_of("\\/"));
  g_record = CreateFileA((folder + "\\engine_record.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// --- Watching the progress window from inside its own thread -------------------------

struct Watched {
  int id;
  HWND hwnd;
  WNDPROC original;
};
Watched g_watched[] = {{IDC_FILE_PROGRESS, nullptr, nullptr}, {IDC_TOTAL_PROGRESS, nullptr, nullptr},
                       {IDC_HEADING, nullptr, nullptr},       {IDC_CURRENT_FILE, nullptr, nullptr},
                       {IDC_FILE_COUNT, nullptr, nullptr},    {IDC_LOG_VIEW, nullptr, nullptr}};

LRESULT CALLBACK WatchProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  for (const Watched& w : g_watched) {
    if (w.hwnd != hwnd) continue;
    if (msg == PBM_SETPOS) {
      Record("bar " + std::to_string(w.id) + " " + std::to_string(static_cast<int>(wParam)));
    } else if (msg == WM_SETTEXT && w.id != IDC_LOG_VIEW) {
      Record("text " + std::to_string(w.id) + " " + reinterpret_cast<const char*>(lParam));
    } else if (msg == EM_REPLACESEL) {
      std::string text = reinterpret_cast<const char*>(lParam);
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
      Record("log " + text);
    }
    return CallWindowProcA(w.original, hwnd, msg, wParam, lParam);
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

BOOL CALLBACK FindProgressWindow(HWND hwnd, LPARAM param) {
  char cls[16];
  char caption[32];
  GetClassNameA(hwnd, cls, sizeof cls);
  GetWindowTextA(hwnd, caption, sizeof caption);
  if (std::strcmp(cls, "#32770") == 0 && std::strcmp(caption, "IXO patch") == 0) {
    *reinterpret_cast<HWND*>(param) = hwnd;
    return FALSE;
  }
  return TRUE;
}

void WatchWindow() {
  HWND dialog = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindProgressWindow, reinterpret_cast<LPARAM>(&dialog));
  if (!dialog) {
    Record("no progress window");
    return;
  }
  for (Watched& w : g_watched) {
    w.hwnd = GetDlgItem(dialog, w.id);
    if (w.hwnd) {
      w.original =
          reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchProc)));
    }
  }
}

// The watch must end before the library goes, or the controls would call unloaded code.
void UnwatchWindow() {
  for (Watched& w : g_watched) {
    if (w.hwnd) SetWindowLongPtrA(w.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(w.original));
    w.hwnd = nullptr;
  }
}

// A message-only window that notes when a message posted to it is dispatched: proof that
// the report drained the queue before it acted.
const UINT kProbe = WM_APP + 7;
HWND g_probe = nullptr;

LRESULT CALLBACK ProbeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kProbe) {
    Record("drained");
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void MakeProbe() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = ProbeProc;
  wc.hInstance = g_module;
  wc.lpszClassName = "ixo_stub_probe";
  RegisterClassA(&wc);
  g_probe = CreateWindowA("ixo_stub_probe", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_module, nullptr);
}

void DropProbe() {
  if (g_probe) DestroyWindow(g_probe);
  g_probe = nullptr;
  UnregisterClassA("ixo_stub_probe", g_module);
}

// --- The script ------------------------------------------------------------------------

// The two quoted paths of "\"<client>\" \"<patch file>\""; false for anything else.
bool SplitCommandLine(const char* line, std::string* client, std::string* patch) {
  const char* p = line;
  if (*p++ != '"') return false;
  const char* end = std::strchr(p, '"');
  if (!end) return false;
  client->assign(p, end);
  p = end + 1;
  if (*p++ != ' ' || *p++ != '"') return false;
  end = std::strchr(p, '"');
  if (!end || end[1] != '\0') return false;
  patch->assign(p, end);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD size = GetFileSize(file, nullptr);
  out->assign(size, '\0');
  DWORD got = 0;
  const BOOL ok = size == 0 || ReadFile(file, &(*out)[0], size, &got, nullptr);
  CloseHandle(file);
  return ok && got == size;
}

void Report(Callback callback, unsigned id, void* data) {
  Record("cb " + std::to_string(id));
  if (g_probe) PostMessageA(g_probe, kProbe, 0, 0);
  const char* returned = static_cast<const char*>(callback(id, data));
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(returned));
  Record(std::string("returned ") + address + (!returned ? " null" : returned[0] ? " text" : " empty"));
  // A probe the report left in the queue must not count for the next one.
  MSG msg;
  while (g_probe && PeekMessageA(&msg, g_probe, kProbe, kProbe, PM_REMOVE)) {
  }
}

void RunReport(Callback callback, const std::string& args) {
  // args: "<id>" [" null" | " text <rest>" | " word <n>" | " repeat <n> <c>"]
  char* rest = nullptr;
  const unsigned id = static_cast<unsigned>(std::strtoul(args.c_str(), &rest, 0));
  std::string kind = rest;
  if (!kind.empty() && kind[0] == ' ') kind.erase(0, 1);
  if (kind.compare(0, 4, "text") == 0) {
    std::string text = kind.size() > 5 ? kind.substr(5) : std::string();
    Report(callback, id, &text[0]);
  } else if (kind.compare(0, 4, "word") == 0) {
    uint32_t word = static_cast<uint32_t>(std::strtoul(kind.c_str() + 4, nullptr, 0));
    Report(callback, id, &word);
  } else if (kind.compare(0, 6, "repeat") == 0) {
    char* after = nullptr;
    const unsigned long n = std::strtoul(kind.c_str() + 6, &after, 0);
    const char c = (after && after[0] == ' ' && after[1]) ? after[1] : 'x';
    std::string text(n, c);
    Report(callback, id, &text[0]);
  } else {
    Report(callback, id, nullptr);
  }
}

int RunScript(Callback callback, const std::string& script) {
  int result = 0;
  size_t start = 0;
  while (start < script.size()) {
    size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "end") break;
    if (line.compare(0, 3, "cb ") == 0) {
      RunReport(callback, line.substr(3));
    } else if (line.compare(0, 5, "idle ") == 0) {
      Record("idle");
      const DWORD ms = std::strtoul(line.c_str() + 5, nullptr, 0);
      const DWORD begin = GetTickCount();
      while (GetTickCount() - begin < ms) {
        callback(0, nullptr);
        Sleep(10);
      }
    } else if (line.compare(0, 7, "result ") == 0) {
      result = static_cast<int>(std::strtol(line.c_str() + 7, nullptr, 0));
    }
  }
  return result;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) int __stdcall RTPatchApply32(const char* commandLine, Callback callback, int flag) {
  OpenRecord();
  Record(std::string("call ") + (commandLine ? commandLine : "(null)"));
  Record("flag " + std::to_string(flag));

  int result = 9;  // no script: an invalid patch file
  std::string client;
  std::string patch;
  std::string script;
  if (commandLine && callback && SplitCommandLine(commandLine, &client, &patch) && ReadWholeFile(patch, &script)) {
    WatchWindow();
    MakeProbe();
    result = RunScript(callback, script);
    DropProbe();
    UnwatchWindow();
  } else {
    Record("no script");
  }
  Record("result " + std::to_string(result));
  CloseHandle(g_record);
  g_record = INVALID_HANDLE_VALUE;
  return result;
}
