#include "patch_run_support.h"

#include <commctrl.h>

#include "resource_ids.h"

namespace e2e {

const char kPatchEntry[] = "IXO1022-1031.rtp";
const char kUnexpectedError[] = "The patch has NOT been applied, there was an unexpected error applying the patch";

std::vector<ixo::ArchiveBlob> ScriptedEntries(const std::string& script, const std::string& engineDll) {
  // A missing engine library does not fail the build of entries; its entry just gets empty bytes.
  std::optional<Bytes> engine = ReadFileBytes(BinPath(engineDll));
  return {{"versionInfoFile.txt", VersionRecord(1022, 1031)},
          {kPatchEntry, ToBytes(script)},
          {"patchw32.dll", engine ? *engine : Bytes()}};
}

std::string PathCommandLine(const std::string& folder) { return "ixopatch.exe /path=\"" + folder + "\""; }

Lines LogFileLines(const std::string& client) {
  std::optional<std::string> log = ReadFileText(client + "\\patch_log.log");
  return log ? SplitLines(*log) : Lines{"(no log file)"};
}

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

HWND FindProgressWindow(DWORD pid, DWORD timeoutMs) { return WaitForWindow(pid, "#32770", "IXO patch", timeoutMs); }

WindowState ReadProgressWindow(HWND dialog) {
  WindowState w;
  if (!dialog) return w;
  w.shown = IsWindowVisible(dialog) != FALSE;
  w.heading = ControlText(dialog, IDC_HEADING);
  w.view = ControlText(dialog, IDC_LOG_VIEW);
  w.currentFile = ControlText(dialog, IDC_CURRENT_FILE);
  w.fileCount = ControlText(dialog, IDC_FILE_COUNT);
  w.fileBar = ProgressPos(dialog, IDC_FILE_PROGRESS);
  w.totalBar = ProgressPos(dialog, IDC_TOTAL_PROGRESS);
  return w;
}

void PrintTo(const Box& box, std::ostream* os) {
  *os << "{\"" << box.caption << "\", \"" << box.text << "\"" << (box.hasOwner ? ", owned" : "")
      << (box.icon ? ", icon" : "") << "}";
}

bool HasIcon(HWND box) {
  // The icon is a static control of the box (id 20 on Windows, 1088 under Wine). Icon
  // handles are per process, so an icon is told from none, not one icon from another.
  for (int id : {20, 1088}) {
    HWND control = GetDlgItem(box, id);
    if (control && IsWindowVisible(control) && SendMessageA(control, STM_GETICON, 0, 0) != 0) return true;
  }
  return false;
}

RunOutcome RunToEnd(Process& p) {
  RunOutcome out;
  const DWORD start = GetTickCount();
  // Each pass waits up to 200 ms for a box; a box found always restarts the loop, so every pending
  // box is answered before the process's end is checked.
  while (GetTickCount() - start < 30000) {
    std::optional<MessageBoxInfo> box = WaitForMessageBox(p.pid(), 200);
    if (box) {
      // A timeout of 0 finds the window only if it already exists; otherwise the state keeps its
      // defaults, with both bars at -1.
      if (out.boxes.empty()) out.window = ReadProgressWindow(FindProgressWindow(p.pid(), 0));
      out.boxes.push_back({box->caption, box->text, box->hasOwner, HasIcon(box->hwnd)});
      CloseMessageBox(box->hwnd);
      // Waiting for the closed box to go keeps the next pass from counting the same box twice.
      WaitFor([&] { return !IsWindow(box->hwnd); }, 5000);
      continue;
    }
    if (!p.running()) break;
  }
  out.exitCode = p.WaitExit(2000);
  return out;
}

EngineRecord ReadEngineRecord(const std::string& folder) {
  EngineRecord record;
  std::optional<std::string> text = ReadFileText(folder + "\\engine_record.txt");
  if (!text) return record;
  record.present = true;
  record.lines = SplitLines(*text);
  EngineReport* current = nullptr;
  // A "cb " line opens a report, and each following line becomes one of its effects until a
  // "returned " line closes it. Lines outside an open report are dropped, except "call " and "flag
  // ".
  for (const std::string& line : record.lines) {
    if (line.compare(0, 5, "call ") == 0) {
      record.commandLine = line.substr(5);
    } else if (line.compare(0, 5, "flag ") == 0) {
      record.flag = line.substr(5);
    } else if (line.compare(0, 3, "cb ") == 0) {
      record.reports.push_back({line, {}, ""});
      current = &record.reports.back();
    } else if (line.compare(0, 9, "returned ") == 0 && current) {
      current->returned = line.substr(9);
      current = nullptr;
    } else if (current) {
      current->effects.push_back(line);
    }
  }
  return record;
}

}  // namespace e2e
