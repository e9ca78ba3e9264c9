#include <CLI/CLI.hpp>

#include "tool_commands.h"

namespace ixo::tools {

void AddPatchCommands(CLI::App&) {}

}  // namespace ixo::tools
