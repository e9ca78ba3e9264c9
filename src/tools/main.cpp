// ixotool: the studio's authoring command line.
#include <CLI/CLI.hpp>

#include "tool_commands.h"

int main(int argc, char** argv) {
  CLI::App app{"ixotool: build and inspect IXO patchers"};
  app.require_subcommand(1);
  ixo::tools::AddArchiveCommands(app);
  ixo::tools::AddPatchCommands(app);
  ixo::tools::AddSampleCommands(app);
  ixo::tools::AddPatcherCommands(app);
  ixo::tools::AddExeStageCommand(app);
  CLI11_PARSE(app, argc, argv);
  return ixo::tools::ExitCode();
}
