// A program started with the driver as its debugger. The program stops at every text it
// writes with OutputDebugStringA until the driver asks for the next one, so that a test
// can act at an exact point of a run (and read what the program tells a debugger).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace e2e {

class DebuggedProcess {
 public:
  // `commandLine` is passed byte for byte; its first word is the program's name.
  DebuggedProcess(const std::string& program, const std::string& commandLine);
  ~DebuggedProcess();
  DebuggedProcess(const DebuggedProcess&) = delete;
  DebuggedProcess& operator=(const DebuggedProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }

  // Lets the program run to its next debugger text and returns it; the program stays
  // stopped there until the next call or Detach. nullopt when the program ended or
  // `timeoutMs` passed first.
  std::optional<std::string> NextDebugText(DWORD timeoutMs = 20000);

  // Lets the program go on without a debugger.
  void Detach();

  // The exit code, or nullopt when the program still runs after `timeoutMs`.
  std::optional<DWORD> WaitExit(DWORD timeoutMs = 20000);

 private:
  void ContinuePending();

  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  bool attached_ = false;
  bool exited_ = false;
  DWORD pendingThread_ = 0;  // the thread stopped at the last event, 0 when none
};

}  // namespace e2e
