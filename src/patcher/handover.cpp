#include "handover.h"

#include <windows.h>

#include <cstdio>

#include "command_line.h"
#include "path_rules.h"

namespace {
constexpr size_t kTextSize = 260;
constexpr size_t kRelativeNameSize = 64;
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
  char first[kTextSize];
  char rest[kTextSize];
  const int parts = ixo::SplitPatchList(patches, first, sizeof first, rest, sizeof rest);
  if (parts == 0) return;

  char commandLine[kTextSize];
  if (!ixo::BuildNextPatcherCommandLine(commandLine, sizeof commandLine, first, clientFolder, parts == 2 ? rest : nullptr,
                                        startClient)) {
    return;
  }
  char relative[kRelativeNameSize];
  const int n = std::snprintf(relative, sizeof relative, "cache\\ixopatch%s.exe", first);
  if (n < 0 || static_cast<size_t>(n) >= sizeof relative) return;
  char program[MAX_PATH];
  if (!ixo::JoinPath(program, clientFolder, relative)) return;
  RunProgram(program, commandLine);
}

void StartClient(const char* clientFolder) {
  char program[MAX_PATH];
  if (!ixo::JoinPath(program, clientFolder, "ixo.exe")) return;
  RunProgram(program, nullptr);
}
