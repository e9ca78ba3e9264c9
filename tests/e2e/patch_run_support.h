// Whole patch runs with the stand-in engine: assembling a patcher whose patch entry is the
// engine's script, answering the run's message boxes, reading the progress window, and
// reading back what the stand-in engine recorded.
#pragma once

#include <windows.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

using Lines = std::vector<std::string>;

extern const char kPatchEntry[];       // "IXO1022-1031.rtp", the delivered patch entry's name
extern const char kUnexpectedError[];  // the run's "Don't give up." text

// The entries of a patcher from 1022 to 1031 whose patch entry holds `script` (see
// helper_dlls/stub_engine.cpp) and whose "patchw32.dll" is bin\<engineDll>.
std::vector<ixo::ArchiveBlob> ScriptedEntries(const std::string& script,
                                              const std::string& engineDll = "stub_engine.dll");

// "ixopatch.exe /path=\"<folder>\"".
std::string PathCommandLine(const std::string& folder);

// The lines of <client>\patch_log.log; "(no log file)" alone when there is none.
Lines LogFileLines(const std::string& client);

// a followed by b.
Lines Concat(Lines a, const Lines& b);

struct Box {
  std::string caption;
  std::string text;
  bool hasOwner = false;
  bool icon = false;  // shows an icon (the program uses the error icon only)
  bool operator==(const Box& o) const {
    return caption == o.caption && text == o.text && hasOwner == o.hasOwner && icon == o.icon;
  }
};
// The program's boxes have no owner window; error boxes show the error icon and OK alone.
inline Box ErrorBox(const std::string& caption, const std::string& text) { return {caption, text, false, true}; }
inline Box PlainBox(const std::string& caption, const std::string& text) { return {caption, text, false, false}; }
void PrintTo(const Box& box, std::ostream* os);

// Whether the message box shows an icon.
bool HasIcon(HWND box);

// The progress window as read from outside.
struct WindowState {
  bool shown = false;
  std::string heading;
  std::string view;
  std::string currentFile;
  std::string fileCount;
  int fileBar = -1;
  int totalBar = -1;
};

struct RunOutcome {
  std::vector<Box> boxes;  // every message box, in order, each answered with OK
  WindowState window;      // read while the first box was up
  std::optional<DWORD> exitCode;
};

// Answers every message box of the program with OK until it ends (or 30 s pass).
RunOutcome RunToEnd(Process& p);

WindowState ReadProgressWindow(HWND dialog);
HWND FindProgressWindow(DWORD pid, DWORD timeoutMs = 10000);

// What the stand-in engine wrote to <folder>\engine_record.txt.
struct EngineReport {
  std::string call;      // "cb <id>"
  Lines effects;         // what the report did, in order
  std::string returned;  // "<address> empty|text|null"
};
struct EngineRecord {
  bool present = false;
  Lines lines;              // the whole record
  std::string commandLine;  // as received
  std::string flag;
  std::vector<EngineReport> reports;
};
EngineRecord ReadEngineRecord(const std::string& folder);

}  // namespace e2e
