// CLI11's ExistingFile and ExistingDirectory checks, with the same messages, for UTF-8
// paths on every system: CLI11's own read a path in the Windows code page.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "native_file.h"

namespace ixo::tools {

inline CLI::Validator ExistingFile() {
  return CLI::Validator(
      [](std::string& path) -> std::string {
        switch (engine::KindOfPath(path)) {
          case engine::PathKind::kMissing: return "File does not exist: " + path;
          case engine::PathKind::kFolder: return "File is actually a directory: " + path;
          default: return "";
        }
      },
      "FILE");
}

inline CLI::Validator ExistingFolder() {
  return CLI::Validator(
      [](std::string& path) -> std::string {
        switch (engine::KindOfPath(path)) {
          case engine::PathKind::kMissing: return "Directory does not exist: " + path;
          case engine::PathKind::kFolder: return "";
          default: return "Directory is actually a file: " + path;
        }
      },
      "DIR");
}

}  // namespace ixo::tools
