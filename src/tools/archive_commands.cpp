// pack: assemble a patcher from the bare patcher program and named entries.
// list: show an assembled patcher's entries.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive_end.h"
#include "archive_format.h"
#include "cli_paths.h"
#include "cli_support.h"
#include "file_io.h"
#include "format/patch_format.h"
#include "format/sha256.h"
#include "manifest.h"
#include "native_file.h"
#include "pe_image.h"
#include "tool_commands.h"
#include "version_record.h"

namespace ixo::tools {

namespace {

// Set by each subcommand's callback and read back through ExitCode; stays 0 when no callback ran.
int g_exitCode = 0;

// Filled by the pack subcommand's options in AddArchiveCommands before its callback calls RunPack.
struct PackOptions {
  std::string program;
  std::vector<std::string> entries;  // "name=path" or "path"
  std::string output;
  // The command line accepts 1 to 16 MiB; the value decides where the directory starts.
  uint32_t alignment = kDefaultDirectoryAlignment;
  bool force = false;
  bool quiet = false;
};

// Splits each entry argument at its first '=', so "a=b=c" gives the name "a" and the path "b=c".
// The output is checked before any input is read, and a refusal returns the code CheckOutputs
// chose.
int RunPack(const PackOptions& opt) {
  std::vector<PackEntry> entries;
  for (const std::string& arg : opt.entries) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      // With no '=', the entry is named after the path's last part: "build/x.ixo" gives "x.ixo".
      // The empty third field is the in-memory data, unused when a path is given.
      entries.push_back({engine::PathToUtf8(engine::PathFromUtf8(arg).filename()), arg, ""});
    } else {
      entries.push_back({arg.substr(0, eq), arg.substr(eq + 1), ""});
    }
  }
  int code = 0;
  const std::string problem = CheckOutputs({opt.output}, opt.force, {}, &code);
  if (!problem.empty()) {
    fmt::print(stderr, "pack: {}\n", problem);
    return code;
  }
  return PackPatcher("pack", opt.program, entries, opt.output, opt.alignment);
}

// Only ASCII a to z are raised to upper case; every other byte stays as it is.
std::string AsciiFold(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Checks names, the program and its signature, builds the manifest, then writes the program, zero
// padding, directory, entry data, manifest and trailer, in that order.
int PackPatcher(const char* command, const std::string& program, const std::vector<PackEntry>& packEntries,
                const std::string& output, uint32_t alignment) {
  // Every refused name is listed before the command fails.
  std::vector<std::string> problems;
  // Keyed on the folded name and keeping the first spelling, so a clash can name both: "Patch.ixo"
  // then "patch.IXO" both fold to "PATCH.IXO" and are reported as differing only in case.
  std::map<std::string, std::string> seen;  // folded name -> name as given
  for (const PackEntry& pe : packEntries) {
    if (!IsValidEntryName(pe.name)) {
      problems.push_back(fmt::format(
          "entry name '{}' is not allowed (a plain file name Windows can hold: no folder or drive part, no device "
          "name, no trailing dot or blank, none of <>:\"|?* or control characters)",
          pe.name));
    } else if (pe.name == kManifestEntry) {
      problems.push_back(fmt::format("entry name '{}' is the tool's own manifest; it is written for you", pe.name));
    } else {
      const auto [it, fresh] = seen.emplace(AsciiFold(pe.name), pe.name);
      if (!fresh) {
        problems.push_back(it->second == pe.name
                               ? fmt::format("entry name '{}' is given twice", pe.name)
                               : fmt::format("entry names '{}' and '{}' differ only in case; Windows holds one file "
                                             "for both",
                                             it->second, pe.name));
      }
    }
  }
  // All refused names are printed before returning, so one run shows every problem.
  if (!problems.empty()) {
    for (const std::string& p : problems) fmt::print(stderr, "{}: {}\n", command, p);
    return kExitBadInput;
  }
  const std::string programProblem = PatcherProgramProblem(program);
  if (!programProblem.empty()) {
    fmt::print(stderr, "{}: {}\n", command, programProblem);
    // rfind with position 0 is a prefix test: only a problem starting with "cannot read" maps to
    // kExitCannotRead.
    return programProblem.rfind("cannot read", 0) == 0 ? kExitCannotRead : kExitBadInput;
  }
  {
    // Signing the assembled patcher would cut everything behind an earlier certificate
    // table (the archive with it): sign after assembly, never before.
    FileSource image(program);
    // When the program cannot be opened or read as a PE image, this signature check is skipped.
    const std::optional<PeImage> pe = image.ok() ? ReadPeImage(image, image.size()) : std::nullopt;
    if (pe && pe->certificateOffset != 0) {
      fmt::print(stderr, "{}: program '{}' is already signed; assemble the unsigned program, then sign the patcher\n",
                 command, program);
      return kExitBadInput;
    }
  }

  // The manifest: every entry's size and SHA-256, and the builds of the version record.
  Manifest manifest;
  manifest.tool = ToolVersion();
  manifest.format = engine::kFormatVersion;
  std::vector<ArchiveWriterEntry> entries;
  for (const PackEntry& pe : packEntries) {
    ManifestEntry m;
    m.name = pe.name;
    // An entry with no path carries its bytes in data; its size and digest come from those bytes.
    if (pe.path.empty()) {
      m.size = pe.data.size();
      m.sha256 = engine::DigestHex(engine::Sha256Of(pe.data.data(), pe.data.size()));
    } else {
      std::error_code ec;
      // The digest is taken only when the size could be read; the error text then comes from the
      // filesystem error if there is one, else from errno.
      m.size = std::filesystem::file_size(engine::PathFromUtf8(pe.path), ec);
      const std::optional<std::string> sha = ec ? std::nullopt : FileSha256(pe.path);
      if (!sha) {
        fmt::print(stderr, "{}: cannot read '{}': {}\n", command, pe.path, ec ? ec.message() : ErrnoText());
        return kExitCannotRead;
      }
      m.sha256 = *sha;
    }
    // Each entry must stay below 2 GiB on its own; the whole patcher is checked again after
    // layout.
    if (m.size > 0x7FFFFFFFu) {
      fmt::print(stderr, "{}: '{}' is {}; a patcher must stay below 2 GiB\n", command,
                 pe.path.empty() ? pe.name : pe.path, HumanSize(m.size));
      return kExitBadInput;
    }
    // Only the first 256 bytes of a record file are parsed; an unopenable file gives an empty
    // record. A build of zero or less is stored as 0.
    if (pe.name == "versionInfoFile.txt") {
      std::string record = pe.data;
      if (!pe.path.empty()) {
        std::FILE* f = engine::OpenFile(pe.path, "rb");
        char buffer[256];
        const size_t n = f ? std::fread(buffer, 1, sizeof buffer, f) : 0;
        if (f) std::fclose(f);
        record.assign(buffer, n);
      }
      const VersionPair pair =
          ParseVersionRecord(reinterpret_cast<const unsigned char*>(record.data()), record.size());
      manifest.from = pair.from > 0 ? pair.from : 0;
      manifest.to = pair.to > 0 ? pair.to : 0;
    }
    // The directory lists entries in this order, and the data is written below in the same order,
    // manifest last.
    entries.push_back({m.name, m.size});
    manifest.entries.push_back(std::move(m));
  }
  const std::string manifestText = EncodeManifest(manifest);
  // The manifest becomes the final entry; its size is that of the encoded text.
  entries.push_back({kManifestEntry, manifestText.size()});

  std::error_code ec;
  const uint64_t imageSize = std::filesystem::file_size(engine::PathFromUtf8(program), ec);
  if (ec) {
    fmt::print(stderr, "{}: cannot read program '{}': {}\n", command, program, ec.message());
    return kExitCannotRead;
  }
  const std::vector<unsigned char> directory = BuildArchiveDirectory(entries);
  // The archive is the directory, every entry's data including the manifest, and the trailer.
  uint64_t archiveSize = directory.size() + kArchiveTrailerSize;
  for (const ArchiveWriterEntry& e : entries) archiveSize += e.size;
  // A length that is a multiple of 8 lets a signing tool append its certificate table
  // right behind the trailer (see docs/signing.md).
  const uint64_t dirOffset = SignableDirectoryOffset(imageSize, archiveSize, alignment);
  // Because total stays below 2 GiB, the directory offset fits the 32-bit field of the trailer.
  const uint64_t total = dirOffset + archiveSize;
  if (total > 0x7FFFFFFFu) {
    fmt::print(stderr, "{}: the patcher would be {}; it must stay below 2 GiB\n", command, HumanSize(total));
    return kExitBadInput;
  }

  // The output is reported as assembled only when every write and Commit succeed.
  AtomicFileWriter out(output);
  if (!out.ok()) {
    fmt::print(stderr, "{}: cannot create {}\n", command, out.error());
    return kExitCannotWrite;
  }
  // The zeros fill the gap between the program's end and the directory offset chosen for signing.
  bool ok = out.CopyFrom(program) && out.WriteZeros(dirOffset - imageSize) &&
            out.Write(directory.data(), directory.size());
  // Entries are written in the order given, matching the directory built from the same list.
  for (size_t i = 0; ok && i < packEntries.size(); ++i) {
    const PackEntry& pe = packEntries[i];
    ok = pe.path.empty() ? out.Write(pe.data.data(), pe.data.size()) : out.CopyFrom(pe.path);
  }
  ok = ok && out.Write(manifestText.data(), manifestText.size());
  // The trailer records where the directory starts, so a reader can find it from the file's end.
  const std::vector<unsigned char> trailer = BuildArchiveTrailer(static_cast<uint32_t>(dirOffset));
  ok = ok && out.Write(trailer.data(), trailer.size());
  if (!ok || !out.Commit()) {
    fmt::print(stderr, "{}: writing failed: {}\n", command, out.error());
    return kExitCannotWrite;
  }
  return kExitOk;
}

namespace {

struct ListOptions {
  std::string path;
  bool json = false;
};

// Finds the archive end, reads the directory from it, and prints it as one JSON object or as a
// table.
int RunList(const ListOptions& opt) {
  FileSource source(opt.path);
  if (!source.ok()) {
    fmt::print(stderr, "list: cannot open '{}': {}\n", opt.path, source.error());
    return kExitCannotRead;
  }
  // No readable directory means the file carries no archive this tool understands.
  const std::optional<ArchiveDirectory> dir = ReadArchiveDirectory(source, FindArchiveEnd(source, source.size()));
  if (!dir) {
    fmt::print(stderr, "list: '{}' carries no readable archive\n", opt.path);
    return kExitBadInput;
  }
  if (opt.json) {
    Json j;
    j.BeginObject()
        .String("path", opt.path)
        .Unsigned("directoryOffset", dir->directoryOffset)
        .Unsigned("dataStart", dir->dataStart)
        .BeginArray("entries");
    for (const ArchiveEntryInfo& e : dir->entries) {
      j.BeginObject()
          .String("name", e.name)
          .Unsigned("size", e.size)
          .Unsigned("offset", e.offset)
          .Bool("dataInFile", e.dataInFile)
          .EndObject();
    }
    j.EndArray().EndObject();
    fmt::print("{}\n", j.text());
    return kExitOk;
  }
  fmt::print("directory at {:#x}, data at {:#x}, {} entries\n", dir->directoryOffset, dir->dataStart,
             dir->entries.size());
  fmt::print("{:>12}  {:>10}  {:<10}  {}\n", "size", "offset", "", "name");
  for (const ArchiveEntryInfo& e : dir->entries) {
    // Offsets print as 0x and eight hex digits, so 65536 shows as 0x00010000; entries whose data
    // lies past the file's end are marked.
    fmt::print("{:>12}  {:#010x}  {:<10}  {}{}\n", e.size, e.offset, HumanSizeShort(e.size), e.name,
               e.dataInFile ? "" : "  (data past the end)");
  }
  return kExitOk;
}

}  // namespace

void SetExitCode(int code) { g_exitCode = code; }
int ExitCode() { return g_exitCode; }

// The options live in shared pointers held by the callbacks, so they outlive this function; CLI11
// fills them before a callback runs.
void AddArchiveCommands(CLI::App& app) {
  auto opt = std::make_shared<PackOptions>();
  CLI::App* pack = app.add_subcommand("pack", "Assemble a patcher: the bare patcher program plus named entries");
  pack->add_option("program", opt->program, "the bare patcher program (ixopatch.exe)")->required()->check(ExistingFile());
  pack->add_option("-e,--entry", opt->entries, "an entry as NAME=PATH (or PATH, named after its file)")->required();
  pack->add_option("-o,--output", opt->output, "the patcher to write")->required();
  pack->add_option("--align", opt->alignment, "directory alignment in bytes (65536 as delivered)")
      ->check(CLI::Range(1u, 1u << 24));
  pack->add_flag("-f,--force", opt->force, "replace an existing output");
  pack->add_flag("-q,--quiet", opt->quiet, "print nothing but errors");
  pack->callback([opt] {
    const int code = RunPack(*opt);
    // The success line is printed only for exit code 0 and without --quiet.
    if (code == 0 && !opt->quiet) fmt::print("{}: assembled\n", opt->output);
    SetExitCode(code);
  });

  auto list = std::make_shared<ListOptions>();
  CLI::App* listCmd = app.add_subcommand("list", "List the entries of an assembled patcher");
  listCmd->add_option("patcher", list->path, "the patcher to read")->required();
  listCmd->add_flag("--json", list->json, "print one JSON object");
  listCmd->callback([list] { SetExitCode(RunList(*list)); });
}

}  // namespace ixo::tools
