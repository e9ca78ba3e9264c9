// pack: assemble a patcher from the bare patcher program and named entries.
// list: show an assembled patcher's entries.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive_end.h"
#include "archive_format.h"
#include "file_io.h"
#include "pe_image.h"
#include "tool_commands.h"

namespace ixo::tools {

namespace {

int g_exitCode = 0;

struct PackOptions {
  std::string program;
  std::vector<std::string> entries;  // "name=path" or "path"
  std::string output;
  uint32_t alignment = kDefaultDirectoryAlignment;
};

int RunPack(const PackOptions& opt) {
  std::vector<PackEntry> entries;
  for (const std::string& arg : opt.entries) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      entries.push_back({std::filesystem::path(arg).filename().string(), arg});
    } else {
      entries.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
  }
  return PackPatcher(opt.program, entries, opt.output, opt.alignment);
}

}  // namespace

int PackPatcher(const std::string& program, const std::vector<PackEntry>& packEntries, const std::string& output,
                uint32_t alignment) {
  std::vector<std::string> paths;
  std::vector<ArchiveWriterEntry> entries;
  for (const PackEntry& pe : packEntries) {
    const std::string& name = pe.name;
    const std::string& path = pe.path;
    if (!IsValidEntryName(name)) {
      fmt::print(stderr,
                 "pack: entry name '{}' is not allowed (a plain file name Windows can hold: no folder or drive part, "
                 "no device name, no trailing dot or blank, none of <>:\"|?* or control characters)\n",
                 name);
      return 2;
    }
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      fmt::print(stderr, "pack: cannot read '{}': {}\n", path, ec.message());
      return 1;
    }
    if (size > 0x7FFFFFFFu) {
      fmt::print(stderr, "pack: '{}' is {} bytes; a patcher must stay below 2 GiB\n", path, size);
      return 2;
    }
    entries.push_back({name, size});
    paths.push_back(path);
  }

  std::error_code ec;
  const uint64_t imageSize = std::filesystem::file_size(program, ec);
  if (ec) {
    fmt::print(stderr, "pack: cannot read program '{}': {}\n", program, ec.message());
    return 1;
  }
  {
    // Signing the assembled patcher would cut everything behind an earlier certificate
    // table (the archive with it): sign after assembly, never before.
    FileSource image(program);
    const std::optional<PeImage> pe = image.ok() ? ReadPeImage(image, image.size()) : std::nullopt;
    if (pe && pe->certificateOffset != 0) {
      fmt::print(stderr, "pack: program '{}' is already signed; assemble the unsigned program, then sign the patcher\n",
                 program);
      return 2;
    }
  }
  const std::vector<unsigned char> directory = BuildArchiveDirectory(entries);
  uint64_t archiveSize = directory.size() + kArchiveTrailerSize;
  for (const ArchiveWriterEntry& e : entries) archiveSize += e.size;
  // A length that is a multiple of 8 lets a signing tool append its certificate table
  // right behind the trailer (see docs/signing.md).
  const uint64_t dirOffset = SignableDirectoryOffset(imageSize, archiveSize, alignment);
  const uint64_t total = dirOffset + archiveSize;
  if (total > 0x7FFFFFFFu) {
    fmt::print(stderr, "pack: the patcher would be {} bytes; it must stay below 2 GiB\n", total);
    return 2;
  }

  AtomicFileWriter out(output);
  if (!out.ok()) {
    fmt::print(stderr, "pack: cannot create '{}': {}\n", output, out.error());
    return 1;
  }
  bool ok = out.CopyFrom(program) && out.WriteZeros(dirOffset - imageSize) &&
            out.Write(directory.data(), directory.size());
  for (size_t i = 0; ok && i < paths.size(); ++i) ok = out.CopyFrom(paths[i]);
  const std::vector<unsigned char> trailer = BuildArchiveTrailer(static_cast<uint32_t>(dirOffset));
  ok = ok && out.Write(trailer.data(), trailer.size());
  if (!ok || !out.Commit()) {
    fmt::print(stderr, "pack: writing '{}' failed: {}\n", output, out.error());
    return 1;
  }
  fmt::print("{}: {} entries, directory at {:#x}, {} bytes\n", output, entries.size(), dirOffset, total);
  return 0;
}

namespace {

int RunList(const std::string& path) {
  FileSource source(path);
  if (!source.ok()) {
    fmt::print(stderr, "list: cannot open '{}': {}\n", path, source.error());
    return 1;
  }
  const std::optional<ArchiveDirectory> dir = ReadArchiveDirectory(source, FindArchiveEnd(source, source.size()));
  if (!dir) {
    fmt::print(stderr, "list: '{}' carries no readable archive\n", path);
    return 1;
  }
  fmt::print("directory at {:#x}, data at {:#x}, {} entries\n", dir->directoryOffset, dir->dataStart,
             dir->entries.size());
  for (const ArchiveEntryInfo& e : dir->entries) {
    fmt::print("{:>12}  {:#010x}  {}{}\n", e.size, e.offset, e.name, e.dataInFile ? "" : "  (data past the end)");
  }
  return 0;
}

}  // namespace

void SetExitCode(int code) { g_exitCode = code; }
int ExitCode() { return g_exitCode; }

void AddArchiveCommands(CLI::App& app) {
  auto opt = std::make_shared<PackOptions>();
  CLI::App* pack = app.add_subcommand("pack", "Assemble a patcher: the bare patcher program plus named entries");
  pack->add_option("program", opt->program, "the bare patcher program (ixopatch.exe)")->required()->check(CLI::ExistingFile);
  pack->add_option("-e,--entry", opt->entries, "an entry as NAME=PATH (or PATH, named after its file)")->required();
  pack->add_option("-o,--output", opt->output, "the patcher to write")->required();
  pack->add_option("--align", opt->alignment, "directory alignment in bytes (65536 as delivered)")
      ->check(CLI::Range(1u, 1u << 24));
  pack->callback([opt] { SetExitCode(RunPack(*opt)); });

  auto listPath = std::make_shared<std::string>();
  CLI::App* list = app.add_subcommand("list", "List the entries of an assembled patcher");
  list->add_option("patcher", *listPath, "the patcher to read")->required();
  list->callback([listPath] { SetExitCode(RunList(*listPath)); });
}

}  // namespace ixo::tools
