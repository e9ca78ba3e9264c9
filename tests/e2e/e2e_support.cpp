/*
 * Support for end-to-end runs of the real patcher: file and folder helpers over the Win32 API, a
 * patcher assembled by appending entries to the bare ixopatch.exe, programs started suspended
 * inside a kill-on-close job, and top-level windows of a process found by polling EnumWindows.
 * WaitForWindow and WaitForMessageBox share one matcher, MatchWindow, steered by a WindowQuery
 * that also carries the match out. Texts and clicks go through window messages, which the system
 * carries between processes, so reading a control or pressing a button needs no access to the
 * other program's memory.
 */
#include "e2e_support.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>

namespace e2e {

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string BinDir() {
  char path[MAX_PATH];
  // The driver's own executable path; the folder is everything before its last slash or backslash.
  const DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, len);
  return s.substr(0, s.find_last_of("\\/"));
}

std::string BinPath(const std::string& name) { return BinDir() + "\\" + name; }

TempDir::TempDir() {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  // Process id and counter make each name unique within a run and between drivers running at once,
  // e.g. ixo-e2e-4242-0 then ixo-e2e-4242-1.
  static unsigned counter = 0;
  char name[64];
  std::snprintf(name, sizeof name, "ixo-e2e-%lu-%u", GetCurrentProcessId(), counter++);
  path_ = std::string(base) + name;
  // Removing first clears a folder left by an earlier driver that had the same process id.
  RemoveTree(path_);
  MakeDir(path_);
}

TempDir::~TempDir() { RemoveTree(path_); }

bool WriteFileBytes(const std::string& path, const Bytes& data) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Empty data skips WriteFile; written stays 0, which equals the size, so an empty file counts as
  // written.
  const BOOL ok = data.empty() || WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == data.size();
}

bool WriteFileText(const std::string& path, const std::string& text) { return WriteFileBytes(path, ToBytes(text)); }

std::optional<Bytes> ReadFileBytes(const std::string& path) {
  // Sharing write access lets a file another process still holds open be read, such as a record
  // still being written.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD size = GetFileSize(file, nullptr);
  Bytes data(size);
  DWORD got = 0;
  const BOOL ok = size == 0 || ReadFile(file, data.data(), size, &got, nullptr);
  CloseHandle(file);
  // got must reach the size, so a short read gives nullopt.
  if (!ok || got != size) return std::nullopt;
  return data;
}

std::optional<std::string> ReadFileText(const std::string& path) {
  std::optional<Bytes> data = ReadFileBytes(path);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool MakeDir(const std::string& path) {
  // An existing folder counts as made; otherwise the parent is made first and creation tried
  // again, e.g. C:\a\b\c with only C:\a present makes b, then c.
  if (CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
  const size_t cut = path.find_last_of('\\');
  // Stops at a path with no backslash, or only a leading one, where no parent is left to make.
  if (cut == std::string::npos || cut == 0) return false;
  return MakeDir(path.substr(0, cut)) && CreateDirectoryA(path.c_str(), nullptr);
}

void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string child = path + "\\" + name;
      // Clearing read-only and other attributes lets the entry be deleted; failures are ignored
      // and leave entries behind.
      SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        DeleteFileA(child.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  // A folder can go only once emptied, which is why its children are removed first.
  RemoveDirectoryA(path.c_str());
}

void MakeClient(const std::string& folder, int build) {
  MakeDir(folder + "\\cache");
  MakeDir(folder + "\\script");
  WriteFileText(folder + "\\tolm.dll", "marker");
  // e.g. build 1022 writes [client], CR LF, build=1022, CR LF.
  WriteFileText(folder + "\\boot.ini", "[client]\r\nbuild=" + std::to_string(build) + "\r\n");
  WriteFileText(folder + "\\script\\compiled.code", "code");
}

Bytes VersionRecord(int from, int to) { return ToBytes(std::to_string(from) + "\r\n" + std::to_string(to) + "\r\n"); }

std::string MakePatcher(const std::string& path, const std::vector<ixo::ArchiveBlob>& entries) {
  std::optional<Bytes> image = ReadFileBytes(BinPath("ixopatch.exe"));
  // Empty only when the bare patcher cannot be read beside the driver.
  if (!image) return "";
  WriteFileBytes(path, ixo::AssembleArchive(*image, entries));
  return path;
}

namespace {

// Joins the two 32-bit halves into one 64-bit count.
uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

}  // namespace

std::optional<FileTimes> ReadFileTimes(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  FILETIME created, accessed, written;
  const bool read = GetFileTime(file, &created, &accessed, &written);
  CloseHandle(file);
  if (!read) return std::nullopt;
  return FileTimes{Ticks(created), Ticks(accessed), Ticks(written)};
}

uint64_t NowTicks() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return Ticks(now);
}

JobProcess StartInJob(const std::string& program, const std::string& commandLine, DWORD flags,
                      const std::string& currentDir) {
  JobProcess started;
  started.job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  // Closing the last job handle then kills every process in the job, the program's children
  // included.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(started.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  // CreateProcessA takes a writable, NUL-ended buffer, so the text is copied.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  // Starting suspended puts the process in the job before any of its code runs, so nothing it
  // starts can escape the job.
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_SUSPENDED, nullptr,
                      currentDir.empty() ? nullptr : currentDir.c_str(), &startup, &info)) {
    // The job handle stays in the result even on failure, for the caller to close.
    return started;
  }
  AssignProcessToJobObject(started.job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  started.process = info.hProcess;
  started.pid = info.dwProcessId;
  return started;
}

Process::Process(const std::string& program, const std::string& commandLine, const std::string& currentDir) {
  const JobProcess started = StartInJob(program, commandLine, 0, currentDir);
  job_ = started.job;
  process_ = started.process;
  pid_ = started.pid;
}

Process::~Process() {
  if (process_) {
    // Kills a program still running, then waits up to 5 s for it to end before closing its handle.
    if (running()) TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
  }
  if (job_) CloseHandle(job_);
}

std::optional<DWORD> Process::WaitExit(DWORD timeoutMs) {
  if (!process_ || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

bool Process::running() { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

namespace {

struct WindowQuery {
  DWORD pid;
  const char* className;
  const char* caption;
  bool messageBox;
  HWND found;
};

// A message box is a #32770 window whose text lies in a Static control with id 65535;
// the patcher's own dialogs also carry id 65535 controls, but have an edit box too.
bool IsMessageBox(HWND hwnd, const char* cls) {
  if (std::strcmp(cls, "#32770") != 0) return false;
  HWND text = GetDlgItem(hwnd, 0xFFFF);
  if (!text || GetDlgItem(hwnd, 1000) || GetDlgItem(hwnd, 1008)) return false;
  char textClass[32];
  GetClassNameA(text, textClass, sizeof textClass);
  return _stricmp(textClass, "Static") == 0;
}

BOOL CALLBACK MatchWindow(HWND hwnd, LPARAM param) {
  auto* q = reinterpret_cast<WindowQuery*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  // Windows of other processes and hidden ones are skipped; TRUE keeps EnumWindows going, and
  // FALSE below stops it at the first match.
  if (pid != q->pid || !IsWindowVisible(hwnd)) return TRUE;
  char cls[64];
  GetClassNameA(hwnd, cls, sizeof cls);
  if (q->className && std::strcmp(cls, q->className) != 0) return TRUE;
  if (q->caption && WindowText(hwnd) != q->caption) return TRUE;
  if (q->messageBox && !IsMessageBox(hwnd, cls)) return TRUE;
  q->found = hwnd;
  return FALSE;
}

}  // namespace

HWND WaitForWindow(DWORD pid, const char* className, const char* caption, DWORD timeoutMs) {
  WindowQuery q = {pid, className, caption, false, nullptr};
  // On time-out found stays null, which is then returned.
  WaitFor([&] {
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&q));
    return q.found != nullptr;
  }, timeoutMs);
  return q.found;
}

std::optional<MessageBoxInfo> WaitForMessageBox(DWORD pid, DWORD timeoutMs) {
  WindowQuery q = {pid, nullptr, nullptr, true, nullptr};
  if (!WaitFor([&] {
        EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&q));
        return q.found != nullptr;
      }, timeoutMs)) {
    return std::nullopt;
  }
  // Let the box finish painting its text before it is read.
  Sleep(50);
  MessageBoxInfo info;
  info.hwnd = q.found;
  info.caption = WindowText(q.found);
  info.text = ControlText(q.found, 0xFFFF);
  // hasOwner tells whether the box was given an owner window.
  info.hasOwner = GetWindow(q.found, GW_OWNER) != nullptr;
  return info;
}

void ClickButton(HWND dialog, int id) {
  // Posting returns at once, so a handler that opens a modal window cannot block the driver;
  // wParam and lParam are what a real click sends.
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void CloseMessageBox(HWND box) { ClickButton(box, IDOK); }

std::string WindowText(HWND hwnd) {
  const LRESULT len = SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0);
  // One more char for the NUL that WM_GETTEXT writes; the string is then cut to the chars actually
  // copied.
  std::string text(static_cast<size_t>(len) + 1, '\0');
  const LRESULT got = SendMessageA(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]));
  text.resize(static_cast<size_t>(got));
  return text;
}

std::string ControlText(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  return control ? WindowText(control) : std::string();
}

int ProgressPos(HWND dialog, int id) { return static_cast<int>(SendDlgItemMessageA(dialog, id, PBM_GETPOS, 0, 0)); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // e.g. a, CR LF, CR LF, b gives a, an empty line and b; a followed by CR LF gives just a; an
  // empty text gives no lines.
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace e2e
