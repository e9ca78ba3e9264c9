// ixotool: the studio's authoring command line.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"
#include "console.h"
#include "format/patch_format.h"
#include "manifest.h"
#include "tool_commands.h"

namespace {

// Edit distance, for the suggestion after an unknown command.
size_t Distance(const std::string& a, const std::string& b) {
  // Levenshtein distance kept in one row: row[j] holds the previous row's value until overwritten,
  // and diagonal carries the previous row's row[j-1]; "aply" against "apply" gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The three choices are deleting from a, inserting from b, and substituting (free when the
      // characters match).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

// Signal cleanup and the UTF-8 console are set up before any argument is read or any output
// written.
int main(int argc, char** argv) {
  ixo::tools::InstallSignalCleanup();
  ixo::tools::UseUtf8Console();
  // Every argument as UTF-8 (on Windows from the wide command line), held for the run.
  std::vector<std::string> arguments = ixo::tools::ProgramArguments(argc, argv);
  // utf8Argv points into the strings of arguments, so arguments must stay alive and unchanged
  // until parsing ends; the trailing null keeps argv[argc] null as C requires.
  std::vector<char*> utf8Argv;
  for (std::string& a : arguments) utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);
  argc = static_cast<int>(arguments.size());
  argv = utf8Argv.data();

  CLI::App app{"ixotool: build, assemble, inspect and apply IXO patches"};
  app.require_subcommand(1);
  app.footer(std::string("\n") + ixo::tools::ExitCodeTable());
  app.set_version_flag("--version",
                       fmt::format("ixotool {} (patch format {})", ixo::tools::ToolVersion(),
                                   ixo::engine::kFormatVersion));
  ixo::tools::AddArchiveCommands(app);
  ixo::tools::AddPatchCommands(app);
  ixo::tools::AddSampleCommands(app);
  ixo::tools::AddPatcherCommands(app);
  ixo::tools::AddExeStageCommand(app);

  // An unknown command is named, with the nearest known one.
  if (argc > 1 && argv[1][0] != '-') {
    // Only a first argument that is not an option is checked, so "--help" and "--version" go
    // straight to CLI11.
    const std::string given = argv[1];
    std::string nearest;
    size_t best = SIZE_MAX;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      known = known || sub->get_name() == given;
      const size_t d = Distance(given, sub->get_name());
      if (d < best) {
        best = d;
        nearest = sub->get_name();
      }
    }
    if (!known) {
      fmt::print(stderr, "ixotool: unknown command '{}'", given);
      // A suggestion is offered only within 3 edits: "dif" gives "did you mean 'diff'?".
      if (best <= 3) fmt::print(stderr, "; did you mean '{}'?", nearest);
      fmt::print(stderr, "\nRun 'ixotool --help' for the commands.\n");
      return ixo::tools::kExitUsage;
    }
  }
  try {
    // parse runs the chosen subcommand's callback, which stores its result through SetExitCode for
    // the return at the end.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Help and version keep CLI11's own exit code, while a parse error prints its message and then
    // exits with kExitUsage instead.
    app.exit(e);  // prints the message
    return ixo::tools::kExitUsage;
  }
  return ixo::tools::ExitCode();
}
