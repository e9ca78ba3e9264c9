// Each group of ixotool's subcommands registers itself on the app; a subcommand's
// callback records the process exit code through SetExitCode.
#pragma once

namespace CLI {
class App;
}

namespace ixo::tools {

void AddArchiveCommands(CLI::App& app);  // pack, list
void AddPatchCommands(CLI::App& app);    // the patch engine's commands
void AddSampleCommands(CLI::App& app);   // samples

void SetExitCode(int code);
int ExitCode();

}  // namespace ixo::tools
