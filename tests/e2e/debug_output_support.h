// A program started with the driver as its debugger. The program stops at every text it
// writes with OutputDebugStringA until the driver asks for the next one, so that a test
// can act at an exact point of a run (and read what the program tells a debugger).
#pragma once

#include <windows.h>

#include <cstdint>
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

  // Lets the program run until it asks the system to load a library whose name, as the
  // program passed it, ends in `suffix` (ASCII case ignored), and keeps it stopped right
  // there, before the library is looked for, until the next call or Detach. Debugger texts
  // on the way are passed over. false when the program ended or `timeoutMs` passed first.
  // (A breakpoint on the system's LoadLibraryExW, which every narrow and wide load goes
  // through; the system libraries lie at the same address in the driver and the program.)
  bool RunToLibraryLoad(const std::string& suffix, DWORD timeoutMs = 20000);

  // Lets the program go on without a debugger.
  void Detach();

  // The exit code, or nullopt when the program still runs after `timeoutMs`.
  std::optional<DWORD> WaitExit(DWORD timeoutMs = 20000);

 private:
  void ContinuePending();
  // Waits for the program's next event within timeoutMs from start, serving on the way the
  // ones that concern the debugger alone (process start, library loads) and the program's
  // end. false when it ended or the time ran out; else the event awaits its continuation.
  bool NextEvent(DWORD start, DWORD timeoutMs, DEBUG_EVENT* event);
  bool WriteCode(uintptr_t address, unsigned char byte);

  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  bool attached_ = false;
  bool exited_ = false;
  DWORD pendingThread_ = 0;  // the thread stopped at the last event, 0 when none
};

}  // namespace e2e
