#include "debug_output_support.h"

#include <vector>

namespace e2e {

DebuggedProcess::DebuggedProcess(const std::string& program, const std::string& commandLine) {
  job_ = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                      &startup, &info)) {
    return;
  }
  AssignProcessToJobObject(job_, info.hProcess);
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  attached_ = true;
}

DebuggedProcess::~DebuggedProcess() {
  if (process_) {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
    Detach();
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
  }
  if (job_) CloseHandle(job_);
}

void DebuggedProcess::ContinuePending() {
  if (pendingThread_) ContinueDebugEvent(pid_, pendingThread_, DBG_CONTINUE);
  pendingThread_ = 0;
}

std::optional<std::string> DebuggedProcess::NextDebugText(DWORD timeoutMs) {
  if (!attached_ || exited_) return std::nullopt;
  ContinuePending();
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD spent = GetTickCount() - start;
    if (spent > timeoutMs) return std::nullopt;
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, timeoutMs - spent)) return std::nullopt;
    DWORD how = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The loader's breakpoint is the debugger's to take; anything else is the program's.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) how = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case OUTPUT_DEBUG_STRING_EVENT: {
        const OUTPUT_DEBUG_STRING_INFO& s = event.u.DebugString;
        std::string text(s.nDebugStringLength, '\0');
        SIZE_T got = 0;
        ReadProcessMemory(process_, s.lpDebugStringData, &text[0], text.size(), &got);
        text.resize(got);
        if (!text.empty() && text.back() == '\0') text.pop_back();
        pendingThread_ = event.dwThreadId;
        return text;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        exited_ = true;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        return std::nullopt;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
  }
}

void DebuggedProcess::Detach() {
  if (!attached_) return;
  ContinuePending();
  if (!exited_) {
    DebugSetProcessKillOnExit(FALSE);
    DebugActiveProcessStop(pid_);
  }
  attached_ = false;
}

std::optional<DWORD> DebuggedProcess::WaitExit(DWORD timeoutMs) {
  if (attached_) {
    // Keep serving debug events until the program ends.
    const DWORD start = GetTickCount();
    while (!exited_ && GetTickCount() - start < timeoutMs) NextDebugText(timeoutMs - (GetTickCount() - start));
  }
  if (!process_ || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

}  // namespace e2e
