// samples: write the sample client builds.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "cli_paths.h"
#include "sample_builds.h"
#include "tool_commands.h"

namespace ixo::tools {

// Registers the "samples" subcommand, whose callback reports failure through the exit code rather
// than by throwing.
void AddSampleCommands(CLI::App& app) {
  // Shared so the callback keeps the options alive after this function returns, since CLI11 writes
  // parsed values into these fields.
  auto opt = std::make_shared<SampleOptions>();
  CLI::App* cmd = app.add_subcommand("samples", "Write the sample client builds 1022, 1031 and 1040");
  cmd->add_option("--client-exe", opt->clientExe, "the stand-in client program, carried as ixo.exe")
      ->required()
      ->check(ExistingFile());
  cmd->add_option("-o,--output", opt->outDir, "folder that receives one folder per build")->required();
  // Optional: without it the default of 24 stays, and values outside 1 to 4096 are rejected during
  // parsing.
  cmd->add_option("--pack-mb", opt->packMegabytes, "size of the largest data pack in MiB")->check(CLI::Range(1u, 4096u));
  cmd->callback([opt] {
    const std::string error = WriteSampleBuilds(*opt);
    if (!error.empty()) std::fprintf(stderr, "samples: %s\n", error.c_str());
    // An empty error means every build was written.
    SetExitCode(error.empty() ? 0 : 1);
  });
}

}  // namespace ixo::tools
