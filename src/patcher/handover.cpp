#include "handover.h"

#include <windows.h>

#include "command_line.h"
#include "path_rules.h"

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
  if (!ixo::PlanNextPatcher(clientFolder, patches, startClient, program, commandLine)) return;
  RunProgram(program, commandLine);
}

void StartClient(const char* clientFolder) {
  char program[ixo::kCommandTextSize];
  if (!ixo::JoinPath(program, clientFolder, "ixo.exe")) return;
  RunProgram(program, nullptr);
}
