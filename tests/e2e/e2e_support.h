// Driving the real patcher under Wine: folders and files, assembling patchers, starting
// programs inside a kill-on-close job, finding their windows and message boxes, and
// reading and clicking controls across processes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_format.h"

namespace e2e {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& text);

// The folder that holds the driver, the bare patcher and the helper programs.
std::string BinDir();
std::string BinPath(const std::string& name);

// A fresh, empty folder per test, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

bool WriteFileBytes(const std::string& path, const Bytes& data);
bool WriteFileText(const std::string& path, const std::string& text);
std::optional<Bytes> ReadFileBytes(const std::string& path);
std::optional<std::string> ReadFileText(const std::string& path);

// A file's three time stamps, in 100-ns ticks since 1601; nullopt when they cannot be read.
struct FileTimes {
  uint64_t created = 0;
  uint64_t accessed = 0;
  uint64_t written = 0;
};
std::optional<FileTimes> ReadFileTimes(const std::string& path);
// The system time now, in the same ticks.
uint64_t NowTicks();
bool FileExists(const std::string& path);
bool MakeDir(const std::string& path);  // with missing parents
void RemoveTree(const std::string& path);

// Lays out a minimal client of `build`: tolm.dll, boot.ini, cache\, script\compiled.code.
void MakeClient(const std::string& folder, int build);

// The delivered version record, "1022\r\n1031\r\n" style.
Bytes VersionRecord(int from, int to);

// Writes the bare patcher plus these entries to `path`. Returns the path.
std::string MakePatcher(const std::string& path, const std::vector<ixo::ArchiveBlob>& entries);

// A program started inside a job object that kills every process in it when its last
// handle closes, so that a driver killed by a time-out leaves no GUI child behind.
struct JobProcess {
  HANDLE job = nullptr;
  HANDLE process = nullptr;  // null when the program could not be started
  DWORD pid = 0;
};
// Starts `program` with `flags`; `commandLine` is passed byte for byte, its first word the
// program's name. The program's first thread runs once the program is in the job.
JobProcess StartInJob(const std::string& program, const std::string& commandLine, DWORD flags,
                      const std::string& currentDir = "");

// A running program in a job object that kills it when the object goes.
class Process {
 public:
  // `commandLine` is passed byte for byte; its first word is the program's name.
  Process(const std::string& program, const std::string& commandLine, const std::string& currentDir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  // The exit code, or nullopt when the program still runs after `timeoutMs`.
  std::optional<DWORD> WaitExit(DWORD timeoutMs = 20000);
  bool running();

 private:
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// Top-level windows of a process, polled until one matches or `timeoutMs` passes.
// className and caption may be null to match any.
HWND WaitForWindow(DWORD pid, const char* className, const char* caption, DWORD timeoutMs = 10000);

struct MessageBoxInfo {
  HWND hwnd = nullptr;
  std::string caption;
  std::string text;
  bool hasOwner = false;
};

// The first message box (a #32770 window holding the static text control 65535) of the
// process; nullopt after `timeoutMs`.
std::optional<MessageBoxInfo> WaitForMessageBox(DWORD pid, DWORD timeoutMs = 10000);

// Clicks a dialog button without waiting for what its handler does.
void ClickButton(HWND dialog, int id);
// Dismisses a message box with its OK button.
void CloseMessageBox(HWND box);

std::string WindowText(HWND hwnd);
std::string ControlText(HWND dialog, int id);
int ProgressPos(HWND dialog, int id);

// Waits until `predicate` holds or `timeoutMs` passes; returns its last value.
template <typename F>
bool WaitFor(F predicate, DWORD timeoutMs = 10000) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (predicate()) return true;
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(20);
  }
}

// The lines of a CR LF text, without their line ends (a last line without CR LF counts).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace e2e
