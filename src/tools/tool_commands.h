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
  std::string path;  // the file that holds its data, or
  std::string data;  // its data, when `path` is empty
};

// Writes `output`: the bare patcher program (checked: a 32-bit Windows GUI program with no
// archive yet), then the archive of these entries plus the manifest entry that lists
// them with their SHA-256, with the directory at the next multiple of `alignment`. Entry
// names must be file names Windows can hold, none twice, not even in another case.
// Nothing is left at `output` on failure. Returns 0, or an exit code after printing what
// went wrong (prefixed with `command`).
int PackPatcher(const char* command, const std::string& program, const std::vector<PackEntry>& entries,
                const std::string& output, uint32_t alignment = 0x10000);

// --repair and --repair-max-size BYTES for the commands that build a patch: with either,
// every new file up to the size (kDefaultRepairMaxSize for --repair alone) travels whole,
// so that a client's damaged, changed or missing copy is restored.
inline constexpr uint64_t kDefaultRepairMaxSize = 1u << 20;
void AddRepairOptions(CLI::App* command, bool* repair, uint64_t* maxSize);

void SetExitCode(int code);
int ExitCode();

}  // namespace ixo::tools
