// make-patcher: two client builds in, a ready patcher "ixopatch<to>.exe" out.
// inspect: what an assembled patcher carries, and whether its patch and engine are whole.
#include <fmt/core.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apply/file_system.h"
#include "apply/patch_file.h"
#include "archive_end.h"
#include "archive_format.h"
#include "boot_ini.h"
#include "diff/patch_builder.h"
#include "engine_abi.h"
#include "file_io.h"
#include "pe_image.h"
#include "status.h"
#include "tool_commands.h"
#include "version_record.h"

namespace fs = std::filesystem;

namespace ixo::tools {

namespace {

struct MakeOptions {
  std::string oldDir;
  std::string newDir;
  std::string patcher;
  std::string engine;
  std::string outDir = ".";
  unsigned threads = 0;
};

int RunMakePatcher(const MakeOptions& opt) {
  const int32_t from = ReadClientBuild(opt.oldDir);
  const int32_t to = ReadClientBuild(opt.newDir);
  if (from == 0 || to == 0) {
    fmt::print(stderr, "make-patcher: no build number in {}{}boot.ini (a line \"build=<number>\" is needed)\n",
               from == 0 ? opt.oldDir : opt.newDir, "/");
    return 2;
  }
  if (from == to) {
    fmt::print(stderr, "make-patcher: both folders are build {}\n", from);
    return 2;
  }
  {
    FileSource engine(opt.engine);
    const std::optional<PeImage> pe = engine.ok() ? ReadPeImage(engine, engine.size()) : std::nullopt;
    bool exported = false;
    if (pe) {
      for (const std::string& name : ReadPeExportNames(engine, engine.size(), *pe)) {
        exported = exported || name == IXO_ENGINE_ENTRY_POINT;
      }
    }
    if (!exported) {
      fmt::print(stderr, "make-patcher: {} is no engine library exporting {}\n", opt.engine, IXO_ENGINE_ENTRY_POINT);
      return 2;
    }
  }

  std::error_code ec;
  fs::create_directories(opt.outDir, ec);
  const std::string patchName = fmt::format("IXO{}-{}.rtp", from, to);
  const fs::path patchPath = fs::path(opt.outDir) / patchName;
  const fs::path recordPath = fs::path(opt.outDir) / "versionInfoFile.txt";
  const fs::path patcherPath = fs::path(opt.outDir) / fmt::format("ixopatch{}.exe", to);

  fmt::print("building patch {} -> {}\n", from, to);
  const auto start = std::chrono::steady_clock::now();
  engine::DiffOptions diff;
  diff.threads = opt.threads;
  diff.oldBuild = static_cast<uint32_t>(from);
  diff.newBuild = static_cast<uint32_t>(to);
  engine::BuildReport report;
  std::string error;
  const engine::Status status = engine::BuildPatch(opt.oldDir, opt.newDir, patchPath.string(), diff, &report, &error,
                                                   [](const std::string& line) { fmt::print("  {}\n", line); });
  if (status != engine::Status::kOk) {
    fmt::print(stderr, "make-patcher: {}: {}\n", engine::StatusName(status), error);
    return static_cast<int>(status);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  char record[64];
  FormatVersionRecord(from, to, record, sizeof record);
  {
    AtomicFileWriter out(recordPath.string());
    if (!out.Write(record, std::strlen(record)) || !out.Commit()) {
      fmt::print(stderr, "make-patcher: cannot write {}: {}\n", recordPath.string(), out.error());
      return 1;
    }
  }
  const int packed = PackPatcher(opt.patcher,
                                 {{"versionInfoFile.txt", recordPath.string()},
                                  {"patchw32.dll", opt.engine},
                                  {patchName, patchPath.string()}},
                                 patcherPath.string());
  if (packed != 0) return packed;
  fmt::print("{}: patch {} bytes ({} modified, {} added, {} copied, {} removed), built in {:.1f} s\n",
             patcherPath.string(), report.patchSize, report.modified, report.added, report.copied, report.removed,
             seconds);
  return 0;
}

// A window of a file, as a source of its own.
class SliceSource : public ByteSource {
 public:
  SliceSource(ByteSource& file, uint64_t offset, uint64_t size) : file_(file), offset_(offset), size_(size) {}
  bool ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    return file_.ReadAt(offset_ + offset, dst, n);
  }

 private:
  ByteSource& file_;
  uint64_t offset_;
  uint64_t size_;
};

bool CopySlice(ByteSource& source, const ArchiveEntryInfo& entry, const std::string& path) {
  AtomicFileWriter out(path);
  std::vector<unsigned char> buffer(1 << 20);
  for (uint64_t done = 0; done < entry.size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), entry.size - done));
    if (!source.ReadAt(entry.offset + done, buffer.data(), n) || !out.Write(buffer.data(), n)) return false;
    done += n;
  }
  return out.Commit();
}

int RunInspect(const std::string& path) {
  FileSource file(path);
  if (!file.ok()) {
    fmt::print(stderr, "inspect: cannot open '{}': {}\n", path, file.error());
    return 1;
  }
  const uint64_t archiveEnd = FindArchiveEnd(file, file.size());
  const std::optional<ArchiveDirectory> dir = ReadArchiveDirectory(file, archiveEnd);
  if (!dir) {
    fmt::print(stderr, "inspect: '{}' carries no readable archive\n", path);
    return 1;
  }
  bool whole = true;
  fmt::print("{}: {} bytes, directory at {:#x}, {} entries\n", path, file.size(), dir->directoryOffset,
             dir->entries.size());
  if (archiveEnd != file.size()) {
    fmt::print("signature: a certificate table of {} bytes behind the archive (not verified here)\n",
               file.size() - archiveEnd);
  }
  for (const ArchiveEntryInfo& e : dir->entries) {
    fmt::print("  {:>12}  {}{}\n", e.size, e.name, e.dataInFile ? "" : "  (data past the end of the file)");
    whole = whole && e.dataInFile;
  }

  const int record = FindArchiveEntry(*dir, "versionInfoFile.txt");
  if (record < 0 || !dir->entries[record].dataInFile) {
    fmt::print("version record: missing\n");
    whole = false;
  } else {
    const ArchiveEntryInfo& e = dir->entries[record];
    std::vector<unsigned char> bytes(e.size);
    VersionPair pair;
    if (file.ReadAt(e.offset, bytes.data(), bytes.size())) pair = ParseVersionRecord(bytes.data(), bytes.size());
    fmt::print("version record: from {} to {}\n", pair.from, pair.to);
    if (pair.from == 0 && pair.to == 0) whole = false;
  }

  const int engineIndex = FindArchiveEntry(*dir, "patchw32.dll");
  if (engineIndex < 0 || !dir->entries[engineIndex].dataInFile) {
    fmt::print("engine: missing\n");
    whole = false;
  } else {
    const ArchiveEntryInfo& e = dir->entries[engineIndex];
    SliceSource engine(file, e.offset, e.size);
    const std::optional<PeImage> pe = ReadPeImage(engine, e.size);
    bool exported = false;
    if (pe) {
      for (const std::string& name : ReadPeExportNames(engine, e.size, *pe)) exported = exported || name == IXO_ENGINE_ENTRY_POINT;
    }
    fmt::print("engine: {}\n", !pe ? "damaged (not a whole PE image)"
                                   : exported ? "whole, exports " IXO_ENGINE_ENTRY_POINT : "no " IXO_ENGINE_ENTRY_POINT " export");
    whole = whole && pe && exported;
  }

  // The patch entry is the one the patcher picks: the first name holding "ixo" or "IXO".
  const ArchiveEntryInfo* patch = nullptr;
  for (const ArchiveEntryInfo& e : dir->entries) {
    if (e.name.find("ixo") != std::string::npos || e.name.find("IXO") != std::string::npos) {
      patch = &e;
      break;
    }
  }
  if (!patch || !patch->dataInFile) {
    fmt::print("patch: missing\n");
    whole = false;
  } else {
    const std::string temp = (fs::temp_directory_path() / fmt::format("ixotool-inspect-{}.rtp", ::getpid())).string();
    std::unique_ptr<engine::FileSystem> native = engine::MakeNativeFileSystem();
    engine::OpenedPatch opened;
    std::string why;
    const engine::Status status = CopySlice(file, *patch, temp) ? engine::OpenPatch(*native, temp, &opened, &why)
                                                                : engine::Status::kCannotOpenPatch;
    std::remove(temp.c_str());
    if (status == engine::Status::kOk) {
      fmt::print("patch: {} whole, {} records\n", patch->name, opened.records.size());
    } else {
      fmt::print("patch: {} {}: {}\n", patch->name, engine::StatusName(status), why);
      whole = false;
    }
  }
  fmt::print("{}\n", whole ? "the patcher is whole" : "the patcher is NOT whole");
  return whole ? 0 : 1;
}

}  // namespace

void AddPatcherCommands(CLI::App& app) {
  auto opt = std::make_shared<MakeOptions>();
  CLI::App* make = app.add_subcommand("make-patcher",
                                      "Build the patch between two client builds and assemble ixopatch<to>.exe");
  make->add_option("old", opt->oldDir, "the client folder of the older build")->required()->check(CLI::ExistingDirectory);
  make->add_option("new", opt->newDir, "the client folder of the newer build")->required()->check(CLI::ExistingDirectory);
  make->add_option("--patcher", opt->patcher, "the bare patcher program (ixopatch.exe)")->required()->check(CLI::ExistingFile);
  make->add_option("--engine", opt->engine, "the engine library (patchw32.dll)")->required()->check(CLI::ExistingFile);
  make->add_option("-o,--out", opt->outDir, "folder that receives the patch, the record and the patcher");
  make->add_option("-j,--threads", opt->threads, "threads for the diff (0: one per core)");
  make->callback([opt] { SetExitCode(RunMakePatcher(*opt)); });

  auto path = std::make_shared<std::string>();
  CLI::App* inspect = app.add_subcommand("inspect", "Show an assembled patcher's entries and check that it is whole");
  inspect->add_option("patcher", *path, "the patcher to inspect")->required();
  inspect->callback([path] { SetExitCode(RunInspect(*path)); });
}

}  // namespace ixo::tools
