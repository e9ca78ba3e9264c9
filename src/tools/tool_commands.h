// Each group of ixotool's subcommands registers itself on the app; a subcommand's
// callback records the process exit code through SetExitCode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace ixo::tools {

void AddArchiveCommands(CLI::App& app);  // pack, list
void AddPatchCommands(CLI::App& app);    // the patch engine's commands
void AddSampleCommands(CLI::App& app);   // samples
void AddExeStageCommand(CLI::App& app);  // exe-stage (hidden)

void AddPatcherCommands(CLI::App& app);  // make-patcher, inspect

struct PackEntry {
  std::string name;  // the entry's name in the archive
  std::string path;  // the file that holds its data
};

// Writes `output`: the bare patcher program, then the archive of these entries, with
// the directory at the next multiple of `alignment`. Nothing is left at `output` on
// failure. Returns 0, or an exit code after printing what went wrong.
int PackPatcher(const std::string& program, const std::vector<PackEntry>& entries, const std::string& output,
                uint32_t alignment = 0x10000);

void SetExitCode(int code);
int ExitCode();

}  // namespace ixo::tools
