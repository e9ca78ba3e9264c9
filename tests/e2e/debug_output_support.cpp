/*
 * Runs a program under the driver as its debugger, with one shape for every wait: NextEvent serves
 * process start, library loads and the program's end itself and hands back any other event, which
 * the caller either continues or keeps unanswered in pendingThread_, leaving the program stopped.
 * ContinuePending releases that held event at the start of the next wait and in Detach.
 * RunToLibraryLoad puts an int3 byte on LoadLibraryExW and re-arms it after each unwanted call by
 * single-stepping that thread once. Only the thread that started the program may wait for its
 * debug events, so every call must come from that thread.
 */
#include "debug_output_support.h"

#include <cctype>

#include "e2e_support.h"

namespace e2e {

DebuggedProcess::DebuggedProcess(const std::string& program, const std::string& commandLine) {
  const JobProcess started = StartInJob(program, commandLine, DEBUG_ONLY_THIS_PROCESS);
  job_ = started.job;
  process_ = started.process;
  pid_ = started.pid;
  // A failed start leaves attached_ false, so every wait returns at once.
  attached_ = process_ != nullptr;
}

DebuggedProcess::~DebuggedProcess() {
  if (process_) {
    // A program still running is killed before detaching, so it cannot run on after the object is
    // gone.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
    Detach();
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
  }
  if (job_) CloseHandle(job_);
}

void DebuggedProcess::ContinuePending() {
  // Continues the thread held at the last returned event; zero means none is held, and the field
  // is cleared so no event is continued twice.
  if (pendingThread_) ContinueDebugEvent(pid_, pendingThread_, DBG_CONTINUE);
  pendingThread_ = 0;
}

std::optional<std::string> DebuggedProcess::NextDebugText(DWORD timeoutMs) {
  if (!attached_ || exited_) return std::nullopt;
  ContinuePending();
  const DWORD start = GetTickCount();
  DEBUG_EVENT event;
  while (NextEvent(start, timeoutMs, &event)) {
    DWORD how = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case EXCEPTION_DEBUG_EVENT:
        // The loader's breakpoint is the debugger's to take; anything else is the program's.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) how = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case OUTPUT_DEBUG_STRING_EVENT: {
        const OUTPUT_DEBUG_STRING_INFO& s = event.u.DebugString;
        std::string text(s.nDebugStringLength, '\0');
        SIZE_T got = 0;
        // nDebugStringLength counts the terminating NUL; resizing to the bytes actually read keeps
        // a short read from leaving zeros, and the last NUL is trimmed, e.g. the 6 bytes of hello
        // plus NUL give hello.
        ReadProcessMemory(process_, s.lpDebugStringData, &text[0], text.size(), &got);
        text.resize(got);
        if (!text.empty() && text.back() == '\0') text.pop_back();
        // The event is not continued here: the writing thread stays stopped inside
        // OutputDebugStringA until the next call.
        pendingThread_ = event.dwThreadId;
        return text;
      }
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
  }
  return std::nullopt;
}

bool DebuggedProcess::NextEvent(DWORD start, DWORD timeoutMs, DEBUG_EVENT* event) {
  for (;;) {
    // One time budget covers all events of a wait, e.g. with 20000 ms and 3000 spent the next wait
    // gets 17000; testing spent first keeps the unsigned subtraction from wrapping.
    const DWORD spent = GetTickCount() - start;
    if (spent > timeoutMs || !WaitForDebugEvent(event, timeoutMs - spent)) return false;
    switch (event->dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        // The debugger receives the file handles these events carry and has to close them itself.
        if (event->u.CreateProcessInfo.hFile) CloseHandle(event->u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event->u.LoadDll.hFile) CloseHandle(event->u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        // exited_ makes every later wait return at once; the exit event is still continued so the
        // process can finish.
        exited_ = true;
        ContinueDebugEvent(event->dwProcessId, event->dwThreadId, DBG_CONTINUE);
        return false;
      default:
        return true;
    }
    ContinueDebugEvent(event->dwProcessId, event->dwThreadId, DBG_CONTINUE);
  }
}

bool DebuggedProcess::WriteCode(uintptr_t address, unsigned char byte) {
  SIZE_T written = 0;
  if (!WriteProcessMemory(process_, reinterpret_cast<void*>(address), &byte, 1, &written) || written != 1) return false;
  // Flushing makes the program's processor run the changed byte rather than a stale copy of the
  // instruction.
  FlushInstructionCache(process_, reinterpret_cast<void*>(address), 1);
  return true;
}

namespace {

bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix) {
  // An empty suffix matches any text; e.g. C:\x\PatchW32.DLL ends in patchw32.dll.
  if (suffix.size() > text.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i]))) {
      return false;
    }
  }
  return true;
}

// The name a thread stopped at the entry of LoadLibraryExW passes as its first argument.
std::string LibraryNameArgument(HANDLE process, const CONTEXT& context) {
  DWORD nameAddress = 0;
  // At the entry of a 32-bit stdcall function Esp points at the return address, so the first
  // argument lies 4 bytes above it.
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(context.Esp + 4), &nameAddress, sizeof nameAddress,
                         nullptr)) {
    return "";
  }
  wchar_t wide[MAX_PATH + 1] = {};
  SIZE_T got = 0;
  // Reading one wide character less than the buffer keeps a final zero, so the name ends even when
  // the read stops early or fills MAX_PATH characters.
  ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(nameAddress)), wide,
                    sizeof wide - sizeof(wchar_t), &got);
  char narrow[2 * MAX_PATH] = "";
  WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
  return narrow;
}

}  // namespace

bool DebuggedProcess::RunToLibraryLoad(const std::string& suffix, DWORD timeoutMs) {
  if (!attached_ || exited_) return false;
  // LoadLibraryExW is looked up in kernelbase.dll where that is loaded, otherwise in kernel32.dll.
  HMODULE base = GetModuleHandleA("kernelbase.dll");
  if (!base) base = GetModuleHandleA("kernel32.dll");
  const auto entry = reinterpret_cast<uintptr_t>(base ? GetProcAddress(base, "LoadLibraryExW") : nullptr);
  unsigned char original = 0;
  unsigned char mine = 0;
  // The program's first byte must equal the driver's own copy before int3 goes in; an unreadable,
  // unequal or unwritable byte gives up with the program untouched.
  if (!entry || !ReadProcessMemory(process_, reinterpret_cast<void*>(entry), &original, 1, nullptr) ||
      !ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(entry), &mine, 1, nullptr) ||
      original != mine || !WriteCode(entry, 0xCC)) {
    return false;
  }
  ContinuePending();
  DWORD steppingThread = 0;  // a thread let past the breakpoint by one instruction
  const DWORD start = GetTickCount();
  DEBUG_EVENT event;
  while (NextEvent(start, timeoutMs, &event)) {
    DWORD how = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        // The address of the breakpoint byte, or (as some systems report it) the one behind it.
        const uintptr_t at = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
        const bool atEntry = record.ExceptionCode == EXCEPTION_BREAKPOINT && (at == entry || at == entry + 1);
        const bool stepped = record.ExceptionCode == EXCEPTION_SINGLE_STEP && event.dwThreadId == steppingThread;
        // The thread has run the function's first instruction with the original byte back, so int3
        // goes in again for the next call.
        if (stepped) {
          WriteCode(entry, 0xCC);
          steppingThread = 0;
          break;
        }
        if (!atEntry) {
          // Other breakpoints, such as the loader's, are continued as handled; other exceptions go
          // back to the program.
          if (record.ExceptionCode != EXCEPTION_BREAKPOINT) how = DBG_EXCEPTION_NOT_HANDLED;
          break;
        }
        HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId);
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_FULL;
        if (!thread || !GetThreadContext(thread, &context)) {
          if (thread) CloseHandle(thread);
          WriteCode(entry, original);
          return false;
        }
        // Back to the function's first instruction, which gets its own byte again.
        WriteCode(entry, original);
        context.Eip = static_cast<DWORD>(entry);
        // The name is read with the call's stack untouched, as the thread has not yet run a single
        // instruction of the function.
        const bool wanted = EndsWithIgnoringCase(LibraryNameArgument(process_, context), suffix);
        if (!wanted) {
          context.EFlags |= 0x100;  // one instruction, then the breakpoint is set again
          steppingThread = event.dwThreadId;
        }
        SetThreadContext(thread, &context);
        CloseHandle(thread);
        // A wanted load leaves the original byte in place, so later loads run without stopping,
        // and the thread stays held for the next call or Detach.
        if (wanted) {
          pendingThread_ = event.dwThreadId;
          return true;
        }
        break;
      }
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
  }
  WriteCode(entry, original);  // in vain when the program has ended
  return false;
}

void DebuggedProcess::Detach() {
  if (!attached_) return;
  ContinuePending();
  if (!exited_) {
    // With kill-on-exit off, stopping the debugger leaves the program running instead of ending
    // it.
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
  // Texts met while serving are dropped; the process handle alone then decides the result.
  if (!process_ || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

}  // namespace e2e
