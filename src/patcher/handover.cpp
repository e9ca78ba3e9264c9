#include "handover.h"

#include <windows.h>

#include <string>

#include "command_line.h"
#include "patcher_app.h"
#include "path_rules.h"
#include "progress_window.h"

namespace {

constexpr DWORD kErrorInvalidName = 123;          // ERROR_INVALID_NAME
constexpr DWORD kErrorFilenameTooLong = 206;      // ERROR_FILENAME_EXCED_RANGE

// The client is patched, but the player would otherwise be left at an in-between build
// with nothing started and no word why: say which program to run.
void ReportFailedStart(const std::string& program, DWORD error, bool client) {
  LogLine(FormatText("error starting %s error=%d", program.c_str(), static_cast<int>(error)));
  const std::string text =
      client ? FormatText("The patch has been applied, but IXO could not be started:\n%s\n(error %d)\n\n"
                          "Start IXO again to play.",
                          program.c_str(), static_cast<int>(error))
             : FormatText("The patch has been applied, but the next patcher could not be started:\n%s\n(error %d)\n\n"
                          "Run that patcher again to finish updating IXO.",
                          program.c_str(), static_cast<int>(error));
  ShowErrorBox(text.c_str(), client ? "Error starting IXO" : "Error starting the next patcher");
}

}  // namespace

bool RunProgram(const char* program, char* commandLine) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // The handles of started programs are deliberately not closed: the patcher exits
  // right after the start, and they are never waited on.
  return CreateProcessA(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process) != 0;
}

void StartNextPatcher(const char* clientFolder, const char* patches, bool startClient) {
  char program[ixo::kCommandTextSize];
  char commandLine[ixo::kCommandTextSize];
  if (!ixo::PlanNextPatcher(clientFolder, patches, startClient, program, commandLine)) {
    ReportUnstartableChain(clientFolder, patches);
    return;
  }
  if (!RunProgram(program, commandLine)) ReportFailedStart(program, GetLastError(), false);
}

void ReportUnstartableChain(const char* clientFolder, const char* patches) {
  const ixo::RefusedPatcher refused = ixo::DescribeRefusedPatcher(clientFolder, patches);
  ReportFailedStart(refused.program, refused.badName ? kErrorInvalidName : kErrorFilenameTooLong, false);
}

void StartClient(const char* clientFolder) {
  char program[ixo::kCommandTextSize];
  if (!ixo::JoinPath(program, clientFolder, "ixo.exe")) {
    ReportFailedStart(std::string(clientFolder) + "\\ixo.exe", kErrorFilenameTooLong, true);
    return;
  }
  if (!RunProgram(program, nullptr)) ReportFailedStart(program, GetLastError(), true);
}
