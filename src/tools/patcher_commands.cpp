// make-patcher: two client builds in, a ready patcher "ixopatch<to>.exe" and its patch out.
// inspect: what an assembled patcher carries, and whether every part of it is whole.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "apply/file_system.h"
#include "apply/patch_file.h"
#include "archive_end.h"
#include "archive_format.h"
#include "build_reading.h"
#include "cli_paths.h"
#include "cli_support.h"
#include "diff/patch_builder.h"
#include "engine_abi.h"
#include "file_io.h"
#include "format/sha256.h"
#include "manifest.h"
#include "native_file.h"
#include "pe_image.h"
#include "status.h"
#include "tool_commands.h"
#include "version_record.h"

namespace fs = std::filesystem;

namespace ixo::tools {

namespace {

// Settings for make-patcher. CLI11 fills them in AddPatcherCommands, and RunMakePatcher reads
// them. `folders` always holds at least two entries, so both the first old build and the new build
// exist.
struct MakeOptions {
  std::vector<std::string> folders;  // the old builds' folders, then the new build's
  // When either `repair` or `repairMaxSize` is set, the diff gets a repair limit: `repairMaxSize`
  // if it is nonzero, otherwise kDefaultRepairMaxSize.
  bool repair = false;
  uint64_t repairMaxSize = 0;
  std::string patcher;
  std::string engine;
  std::string outDir = ".";
  // Passed unchanged to the diff. The option's help text gives 0 as one thread per core.
  unsigned threads = 0;
  bool force = false;
  bool allowDowngrade = false;
  bool allowShrink = false;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
};

// Number of regular files under a folder and the sum of their sizes, used for the progress note,
// the shrink check and the JSON summary.
struct TreeSize {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Walks the folder recursively and counts only regular files. The walk and the per-entry queries
// share one error code, so the first error ends the walk and the counts gathered so far are
// returned. A folder that cannot be opened counts as zero files.
TreeSize MeasureTree(const std::string& root) {
  TreeSize t;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(engine::PathFromUtf8(root), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      ++t.files;
      t.bytes += it->file_size(ec);
    }
  }
  return t;
}

// Returns an empty string when the file reads as a PE image that exports IXO_ENGINE_ENTRY_POINT,
// and a message otherwise. A file that is not a PE image at all gets the same "no engine library"
// message as one that lacks the export.
std::string EngineProblem(const std::string& path) {
  FileSource engine(path);
  if (!engine.ok()) return fmt::format("cannot read {}: {}", path, engine.error());
  const std::optional<PeImage> pe = ReadPeImage(engine, engine.size());
  bool exported = false;
  if (pe) {
    for (const std::string& name : ReadPeExportNames(engine, engine.size(), *pe)) {
      exported = exported || name == IXO_ENGINE_ENTRY_POINT;
    }
  }
  if (!exported) return fmt::format("{} is no engine library exporting {}", path, IXO_ENGINE_ENTRY_POINT);
  return "";
}

// Several outputs that appear together or not at all: each is first complete under a
// temporary name; Commit renames them into place, and undoes what it did if one rename
// fails (an output it replaced comes back).
class OutputSet {
 public:
  // Deletes every temporary still listed. A successful Commit clears the list, so this only
  // removes outputs from a run that returned early, such as after a failed pack or a record that
  // did not fit.
  ~OutputSet() {
    for (const Item& item : items_) {
      engine::RemoveFile(item.temp);
      ForgetTemporary(item.temp);
    }
  }
  // The temporary path to write `final` through; registered for removal on a signal.
  std::string Add(const std::string& final) {
    // The temporary sits in the same folder as the final file, hidden and suffixed. For example,
    // "out/ixopatch125.exe" becomes "out/.ixopatch125.exe.partial", so the later rename never
    // leaves that folder.
    const fs::path p = engine::PathFromUtf8(final);
    const std::string temp =
        engine::PathToUtf8(p.parent_path() / engine::PathFromUtf8("." + engine::PathToUtf8(p.filename()) + ".partial"));
    items_.push_back({final, temp});
    RegisterTemporary(temp);
    return temp;
  }
  // For each output in order, an existing regular file is moved aside to "<final>.previous" and
  // the temporary is renamed over the final name. On any failure the earlier steps are reversed
  // and false is returned with `error` set. Backups are deleted only once every output is in
  // place.
  bool Commit(std::string* error) {
    std::vector<std::pair<std::string, std::string>> done;  // final, its backup ("" when new)
    for (const Item& item : items_) {
      std::string backup;
      // Only an existing regular file, as ClassifyOutput sees it, gets a backup. Otherwise the
      // entry records an empty backup, meaning the output is new.
      if (ClassifyOutput(item.final) == OutputKind::kRegular) {
        backup = item.final + ".previous";
        // Registered before the rename, so a signal arriving mid-commit also removes the
        // moved-aside copy.
        RegisterTemporary(backup);
        if (!engine::RenameFile(item.final, backup)) {
          *error = fmt::format("cannot move {} aside: {}", item.final, ErrnoText());
          Undo(done);
          return false;
        }
      }
      if (!engine::RenameFile(item.temp, item.final)) {
        *error = fmt::format("cannot rename {} to {}: {}", item.temp, item.final, ErrnoText());
        // This item is not yet in `done`, so its own backup has to be put back here before Undo
        // handles the earlier items.
        if (!backup.empty()) engine::RenameFile(backup, item.final);
        Undo(done);
        return false;
      }
      done.push_back({item.final, backup});
    }
    for (const auto& [final, backup] : done) {
      if (!backup.empty()) {
        engine::RemoveFile(backup);
        ForgetTemporary(backup);
      }
    }
    // The temporaries now carry the final names. Forgetting them stops removal on a signal, and
    // clearing the list keeps the destructor from acting on them.
    for (const Item& item : items_) ForgetTemporary(item.temp);
    items_.clear();
    return true;
  }

 private:
  struct Item {
    std::string final;
    std::string temp;
  };
  // Walks the committed items newest first. An output that was new is deleted; one that replaced a
  // file gets that file renamed back over it.
  static void Undo(const std::vector<std::pair<std::string, std::string>>& done) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->second.empty()) {
        engine::RemoveFile(it->first);
      } else {
        engine::RenameFile(it->second, it->first);
      }
    }
  }
  std::vector<Item> items_;
};

// Reads both builds, gathers every input problem, and then checks the output paths. Only when
// nothing is wrong does it build the patch under a temporary name, pack record, engine and patch
// into the patcher, and commit both outputs together. It returns a process exit code.
int RunMakePatcher(const MakeOptions& opt) {
  // Every problem of the inputs is listed before the run fails, and all of it before the
  // long work starts.
  std::vector<std::string> problems;
  // Stays at bad input unless creating the output folder or CheckOutputs sets a different code.
  int code = kExitBadInput;
  const std::vector<std::string> oldDirs(opt.folders.begin(), opt.folders.end() - 1);
  const std::string& newDir = opt.folders.back();
  std::vector<BuildReading> olds;
  for (const std::string& dir : oldDirs) olds.push_back(ReadFolderBuild(dir));
  // The first old folder names the patch and becomes the diff's `oldBuild`. The other old folders
  // follow as extra builds.
  const BuildReading& from = olds.front();
  const BuildReading to = ReadFolderBuild(newDir);
  for (const BuildReading& old : olds) {
    if (!old.problem.empty()) problems.push_back(old.problem);
  }
  if (!to.problem.empty()) problems.push_back(to.problem);
  for (size_t b = 0; b < olds.size(); ++b) {
    const BuildReading& old = olds[b];
    // When this folder or the new one could not be read, its build number is unknown, so the
    // comparisons are skipped; the reading problem was already listed.
    if (!old.problem.empty() || !to.problem.empty()) continue;
    bool twice = false;
    // Compares only with earlier readable folders. With old builds 5, 5, 5, the second and third
    // each report a duplicate, giving two messages.
    for (size_t e = 0; e < b; ++e) twice = twice || (olds[e].problem.empty() && olds[e].build == old.build);
    if (twice) {
      problems.push_back(fmt::format("two old folders are build {}", old.build));
    } else if (old.build == to.build) {
      problems.push_back(fmt::format("the old folder {} and the new one are both build {}", oldDirs[b], old.build));
    } else if (to.build < old.build && !opt.allowDowngrade) {
      problems.push_back(fmt::format("the new build {} is below the old build {}; give --allow-downgrade if that "
                                     "is meant",
                                     to.build, old.build));
    }
  }
  // The patcher reads at most kMaxOtherBuilds builds from its record's third line; a longer
  // line would make it ignore the line and accept the first build only.
  if (olds.size() > 1 + kMaxOtherBuilds) {
    problems.push_back(fmt::format("{} old builds: a patcher accepts at most {}", olds.size(), 1 + kMaxOtherBuilds));
  }
  const TreeSize newSize = MeasureTree(newDir);
  for (const std::string& dir : oldDirs) {
    const TreeSize oldSize = MeasureTree(dir);
    // Both the file count and the byte total must fall below a quarter of the old ones. For
    // example, an old build of 1000 files and 4 GB against a new one of 200 files and 500 MB gives
    // 800 < 1000 and 2 GB < 4 GB, so this fires. With 300 new files, 1200 is not below 1000, so it
    // does not. An empty old folder is never compared.
    if (!opt.allowShrink && oldSize.files > 0 && newSize.files * 4 < oldSize.files &&
        newSize.bytes * 4 < oldSize.bytes) {
      problems.push_back(fmt::format("the new build holds {} files ({}) where the old one ({}) holds {} ({}): nearly "
                                     "everything would be removed from the players' clients; give --allow-shrink if "
                                     "that is meant",
                                     newSize.files, HumanSizeShort(newSize.bytes), dir, oldSize.files,
                                     HumanSizeShort(oldSize.bytes)));
    }
  }
  const std::string programProblem = PatcherProgramProblem(opt.patcher);
  if (!programProblem.empty()) problems.push_back("--patcher: " + programProblem);
  const std::string engineProblem = EngineProblem(opt.engine);
  if (!engineProblem.empty()) problems.push_back("--engine: " + engineProblem);

  // For example, first old build 120 and new build 125 give IXO120-125.rtp and ixopatch125.exe in
  // the output folder.
  const std::string patchName = fmt::format("IXO{}-{}.rtp", from.build, to.build);
  const fs::path outDir = engine::PathFromUtf8(opt.outDir);
  const std::string patchPath = engine::PathToUtf8(outDir / patchName);
  const std::string patcherPath = engine::PathToUtf8(outDir / fmt::format("ixopatch{}.exe", to.build));
  const std::string insideBuild = InsideFolderProblem(patcherPath, opt.folders);
  if (!insideBuild.empty()) problems.push_back(insideBuild);
  // The output folder is created, and existing outputs checked, only when the inputs are sound, so
  // a run that fails on its inputs creates nothing.
  if (problems.empty()) {
    if (!engine::CreateFolders(opt.outDir)) {
      problems.push_back(fmt::format("cannot create the output folder {}: {}", opt.outDir, std::strerror(errno)));
      code = kExitCannotWrite;
    } else {
      // CheckOutputs can also set the exit code through `code`.
      const std::string outputs = CheckOutputs({patchPath, patcherPath}, opt.force, opt.folders, &code);
      if (!outputs.empty()) problems.push_back(outputs);
    }
  }
  // Every problem is printed, one line each. The run then returns whichever exit code was set
  // last.
  if (!problems.empty()) {
    for (const std::string& p : problems) fmt::print(stderr, "make-patcher: {}\n", p);
    return code;
  }

  ProgressLine progress(opt.quiet);
  // Lists every old build in folder order, for example "120, 118", for the progress note and the
  // text summary.
  std::string fromText = std::to_string(from.build);
  for (size_t b = 1; b < olds.size(); ++b) fromText += ", " + std::to_string(olds[b].build);
  progress.Note(fmt::format("building the patch {} -> {} ({} files, {} in the new build)", fromText, to.build,
                            newSize.files, HumanSizeShort(newSize.bytes)));
  // Both temporaries are registered before the long build. Every return from here until Commit
  // therefore leaves no output behind, because the destructor removes them.
  OutputSet outputs;
  const std::string patchTemp = outputs.Add(patchPath);
  const std::string patcherTemp = outputs.Add(patcherPath);
  const auto start = std::chrono::steady_clock::now();
  engine::DiffOptions diff;
  diff.threads = opt.threads;
  diff.oldBuild = static_cast<uint32_t>(from.build);
  diff.newBuild = static_cast<uint32_t>(to.build);
  // The builds after the first go to the diff in the same order as they are written into the
  // version record below. inspect compares the two lists in order.
  for (size_t b = 1; b < olds.size(); ++b) diff.otherOldBuilds.push_back(static_cast<uint32_t>(olds[b].build));
  if (opt.repair || opt.repairMaxSize > 0) {
    diff.repairMaxSize = opt.repairMaxSize > 0 ? opt.repairMaxSize : kDefaultRepairMaxSize;
  }
  engine::BuildReport report;
  std::string error;
  // Names beside the temporary patch are registered as well, so a signal during the build also
  // removes files under them.
  RegisterTemporary(patchTemp + ".spill");
  RegisterTemporary(patchTemp + ".partial");
  const engine::Status status =
      engine::BuildPatchFromBuilds(oldDirs, newDir, patchTemp, diff, &report, &error, [&](const std::string& line) {
        if (opt.verbose) progress.Note(line);
        else progress.Update(line);
      });
  // Clears the progress line before any error or summary is printed.
  progress.Clear();
  if (status != engine::Status::kOk) {
    PrintError("make-patcher", error);
    return ExitCodeForBuildStatus(static_cast<int>(status));
  }
  // Measures only the patch build. Packing and committing happen after this point and are not
  // included.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The version record travels inside the patcher only: a release folder holds several
  // patchers, and a loose record of one would be overwritten by the next.
  // Several old builds: a third line lists the others, separated by single blanks.
  OtherBuilds others;
  // At most kMaxOtherBuilds items are written here, which the old-build count check above
  // guarantees, so the index stays in range.
  for (size_t b = 1; b < olds.size(); ++b) others.builds[others.count++] = olds[b].build;
  // Room for the two builds plus up to 12 characters per extra build. If formatting still does not
  // fit, the early return lets OutputSet delete both temporaries.
  char record[32 + 12 * kMaxOtherBuilds];
  if (!FormatVersionRecord(from.build, to.build, others, record, sizeof record)) {
    fmt::print(stderr, "make-patcher: the version record does not fit; nothing was written\n");
    return kExitBadInput;
  }
  // Three entries: the record, taken from the text in memory with no source file; the engine, read
  // from its file; and the patch, read from its temporary. The patch entry's name contains "IXO",
  // which is how inspect and the patcher find it.
  const int packed = PackPatcher("make-patcher", opt.patcher,
                                 {{"versionInfoFile.txt", "", std::string(record)},
                                  {"patchw32.dll", opt.engine, ""},
                                  {patchName, patchTemp, ""}},
                                 patcherTemp);
  if (packed != 0) return packed;
  // Both outputs appear together, or any file they would have replaced is restored.
  if (!outputs.Commit(&error)) {
    fmt::print(stderr, "make-patcher: {}; nothing was written\n", error);
    return kExitCannotWrite;
  }

  // Read from the committed file. If that fails, the size stays 0.
  uint64_t patcherSize = 0;
  engine::SizeOfFile(patcherPath, &patcherSize);
  if (opt.json) {
    Json j;
    j.BeginObject()
        .String("patcher", patcherPath)
        .String("patch", patchPath)
        .Number("from", from.build)
        .Number("to", to.build)
        .BeginArray("oldBuilds");
    // All old builds, the first included, in folder order.
    for (const BuildReading& old : olds) j.Number(nullptr, old.build);
    j.EndArray()
        .Unsigned("patchSize", report.patchSize)
        .Unsigned("patcherSize", patcherSize)
        .Unsigned("newBuildFiles", newSize.files)
        .Unsigned("newBuildSize", newSize.bytes)
        .Unsigned("modified", report.modified)
        .Unsigned("added", report.added)
        .Unsigned("copied", report.copied)
        .Unsigned("attributesOnly", report.attributes)
        .Unsigned("removed", report.removed)
        .Unsigned("unchanged", report.unchanged)
        .Number("buildMilliseconds", static_cast<int64_t>(seconds * 1000))
        .EndObject();
    fmt::print("{}\n", j.text());
  } else if (!opt.quiet) {
    // Without --json or --quiet, a short human summary goes to standard output.
    fmt::print("{}: patch {} -> {}, {}\n", patcherPath, fromText, to.build, HumanSize(report.patchSize));
    fmt::print("  {} modified, {} added, {} copied or renamed, {} removed, {} unchanged; built in {:.1f} s\n",
               report.modified, report.added, report.copied, report.removed, report.unchanged, seconds);
    fmt::print("  {}: {}\n", patchPath, HumanSizeShort(report.patchSize));
  }
  return kExitOk;
}

// A window of a file, as a source of its own.
class SliceSource : public ByteSource {
 public:
  // Offsets are relative to the window. The bound is tested as `n > size_ - offset` after checking
  // `offset <= size_`, so the sum cannot wrap. For example, with size 100, offset 90 and n 20, 20
  // > 10 refuses the read.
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

// Copies the entry's bytes to `path` in pieces of at most 1 MiB through an atomic writer. It
// returns false on the first failed read or write, before Commit. A zero-size entry skips the loop
// and commits an empty file.
bool CopySlice(ByteSource& source, const ArchiveEntryInfo& entry, const std::string& path) {
  AtomicFileWriter out(path);
  std::vector<unsigned char> buffer(1 << 20);
  for (uint64_t done = 0; done < entry.size;) {
    // A 2.5 MiB entry is read as 1 MiB, 1 MiB, then 0.5 MiB.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), entry.size - done));
    if (!source.ReadAt(entry.offset + done, buffer.data(), n) || !out.Write(buffer.data(), n)) return false;
    done += n;
  }
  return out.Commit();
}

// Hashes the entry in the same 1 MiB pieces and returns the hex digest, or nullopt if any read
// fails.
std::optional<std::string> SliceSha256(ByteSource& source, const ArchiveEntryInfo& entry) {
  engine::Sha256 sha;
  std::vector<unsigned char> buffer(1 << 20);
  for (uint64_t done = 0; done < entry.size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), entry.size - done));
    if (!source.ReadAt(entry.offset + done, buffer.data(), n)) return std::nullopt;
    sha.Update(buffer.data(), n);
    done += n;
  }
  return engine::DigestHex(sha.Finish());
}

// The version record's third line, the old builds besides the first: decimal builds
// separated by single blanks, ended by CR LF. An empty list when the record has two
// lines; nullopt when the third line is malformed or anything follows it.
std::optional<std::vector<int32_t>> OtherOldBuildsLine(const std::vector<unsigned char>& record) {
  // The third line starts after the second newline. If there are fewer than two newlines, or
  // nothing follows the second, the record has two lines; for example, "120\r\n125\r\n" yields an
  // empty list.
  const std::string text(record.begin(), record.end());
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  if (second == std::string::npos || second + 1 == text.size()) return std::vector<int32_t>{};
  const std::string line = text.substr(second + 1);
  // At least one digit plus CR LF. Any text after the third line's CR LF ends up inside `body` and
  // fails the blank test below.
  if (line.size() < 3 || line.compare(line.size() - 2, 2, "\r\n") != 0) return std::nullopt;
  const std::string body = line.substr(0, line.size() - 2);
  std::vector<int32_t> builds;
  // Reads a run of digits, then requires either the end or exactly one blank. For "118 119", 118
  // is taken, the blank at index 3 moves `i` to 4, then 119 is taken and the loop ends. A trailing
  // or doubled blank leaves an empty run and yields nullopt.
  for (size_t i = 0;;) {
    size_t j = i;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
    // 1 to 2147483647, no leading zero.
    if (j == i || j - i > 10 || body[i] == '0') return std::nullopt;
    const int64_t value = std::stoll(body.substr(i, j - i));
    // Ten digits can still exceed the int32 range; for example, 9999999999 passes the length test
    // but is refused here.
    if (value > 0x7FFFFFFF) return std::nullopt;
    builds.push_back(static_cast<int32_t>(value));
    if (j == body.size()) break;
    if (body[j] != ' ') return std::nullopt;
    i = j + 1;
  }
  return builds;
}

// The findings of inspect, one check a line, for people and for --json.
struct Finding {
  // `check` names what was tested, `ok` says whether it passed, and `detail` is the explanation
  // printed beside it.
  std::string check;
  bool ok = false;
  std::string detail;
};

struct InspectOptions {
  std::string path;
  bool json = false;
};

// Opens the patcher and records findings in a fixed order: program, archive, manifest and entries,
// version record, engine, patch. The patcher counts as whole only if every finding passes. Without
// a readable archive directory, only the program and archive findings exist.
int RunInspect(const InspectOptions& opt) {
  const std::string& path = opt.path;
  FileSource file(path);
  if (!file.ok()) {
    fmt::print(stderr, "inspect: cannot open '{}': {}\n", path, file.error());
    return kExitCannotRead;
  }
  std::vector<Finding> findings;
  auto add = [&](const std::string& check, bool ok, const std::string& detail) { findings.push_back({check, ok, detail}); };

  {
    const std::optional<PeImage> pe = ReadPeImage(file, file.size());
    // Requires an i386 machine, a 32-bit image, not a DLL, and the GUI subsystem.
    const bool fit = pe && pe->machine == kPeMachineI386 && !pe->is64 && !(pe->characteristics & kPeFileDll) &&
                     pe->subsystem == kPeSubsystemGui;
    add("program", fit, fit ? "a 32-bit Windows GUI program" : "not a 32-bit Windows GUI program");
  }
  // The archive can end before the file does. The difference is reported below as a certificate
  // table.
  const uint64_t archiveEnd = FindArchiveEnd(file, file.size());
  const std::optional<ArchiveDirectory> dir = ReadArchiveDirectory(file, archiveEnd);
  if (!dir) {
    add("archive", false, "no readable archive");
  } else {
    bool inFile = true;
    // The archive passes only if every entry's data lies inside the file.
    for (const ArchiveEntryInfo& e : dir->entries) inFile = inFile && e.dataInFile;
    add("archive", inFile,
        fmt::format("{} entries, directory at {:#x}{}", dir->entries.size(), dir->directoryOffset,
                    inFile ? "" : "; an entry's data lies past the end of the file"));
    if (archiveEnd != file.size()) {
      add("signature", true,
          fmt::format("a certificate table of {} behind the archive (not verified here)",
                      HumanSize(file.size() - archiveEnd)));
    }
  }

  Manifest manifest;
  bool haveManifest = false;
  VersionPair pair;
  // Starts as an empty list. It becomes nullopt only when a read record's third line is malformed
  // or the patcher's own parser reads it differently.
  std::optional<std::vector<int32_t>> otherOlds = std::vector<int32_t>{};
  if (dir) {
    const int m = FindArchiveEntry(*dir, kManifestEntry);
    // A manifest larger than 1 MiB is treated as missing rather than read into memory.
    if (m < 0 || !dir->entries[m].dataInFile || dir->entries[m].size > (1u << 20)) {
      add("manifest", false, "missing: the entries cannot be checked against the digests the tool recorded");
    } else {
      const ArchiveEntryInfo& e = dir->entries[m];
      std::string text(e.size, '\0');
      std::string why;
      std::optional<Manifest> parsed;
      if (file.ReadAt(e.offset, text.data(), text.size())) parsed = DecodeManifest(text, &why);
      else why = "cannot be read";
      if (!parsed) {
        add("manifest", false, "damaged: " + why);
      } else {
        manifest = *parsed;
        haveManifest = true;
        add("manifest", true, fmt::format("written by ixotool {}, patch format {}, builds {} -> {}", manifest.tool,
                                          manifest.format, manifest.from, manifest.to));
        // Every entry the manifest lists is there with its size and SHA-256, and nothing else.
        size_t listed = 0;
        for (const ManifestEntry& me : manifest.entries) {
          const int i = FindArchiveEntry(*dir, me.name.c_str());
          // The entry found must carry exactly the listed name; otherwise it counts as missing.
          if (i < 0 || dir->entries[i].name != me.name) {
            add("entry " + me.name, false, "listed in the manifest but missing");
            continue;
          }
          ++listed;
          const ArchiveEntryInfo& ae = dir->entries[i];
          if (!ae.dataInFile || ae.size != me.size) {
            add("entry " + me.name, false, fmt::format("{} where the manifest says {}", HumanSize(ae.size), me.size));
            continue;
          }
          const std::optional<std::string> sha = SliceSha256(file, ae);
          add("entry " + me.name, sha && *sha == me.sha256,
              sha && *sha == me.sha256 ? fmt::format("{}, SHA-256 {}", HumanSize(ae.size), *sha)
                                       : "its SHA-256 differs from the manifest's: damaged or changed");
        }
        // The manifest never lists itself, so a fully matching archive holds exactly `listed + 1`
        // entries. For example, 3 listed and found plus the manifest is 4 entries, and a fifth
        // entry fails this check.
        if (listed + 1 != dir->entries.size()) {
          add("entries", false, "the archive holds entries the manifest does not list");
        }
      }
    }

    const int record = FindArchiveEntry(*dir, "versionInfoFile.txt");
    if (record < 0 || !dir->entries[record].dataInFile) {
      add("version record", false, "missing");
    } else {
      const ArchiveEntryInfo& e = dir->entries[record];
      std::vector<unsigned char> bytes(e.size);
      // A record larger than 4096 bytes, or one that cannot be read, is not parsed. `pair` keeps
      // its initial values and `otherOlds` stays an empty list.
      if (e.size <= 4096 && file.ReadAt(e.offset, bytes.data(), bytes.size())) {
        pair = ParseVersionRecord(bytes.data(), bytes.size());
        otherOlds = OtherOldBuildsLine(bytes);
        // The patcher's own reading of the line must list the same builds.
        const OtherBuilds read = ParseOtherBuilds(bytes.data(), bytes.size());
        // Both readings of the third line must produce the same builds in the same order;
        // otherwise the line is treated as malformed.
        if (otherOlds && std::vector<int32_t>(read.builds, read.builds + read.count) != *otherOlds) otherOlds.reset();
      }
      // Both builds must be positive and different.
      const bool sound = pair.from > 0 && pair.to > 0 && pair.from != pair.to;
      // Agreement with the manifest is checked only when a manifest was decoded.
      const bool agrees = !haveManifest || (manifest.from == pair.from && manifest.to == pair.to);
      std::string others;
      for (int32_t b : otherOlds.value_or(std::vector<int32_t>{})) others += (others.empty() ? "" : ", ") + std::to_string(b);
      add("version record", sound && agrees && otherOlds,
          fmt::format("from {}{} to {}{}", pair.from, others.empty() ? "" : " (also " + others + ")", pair.to,
                      !sound    ? ": not two different builds"
                      : !agrees ? ": the manifest says otherwise"
                      : !otherOlds ? ": the third line is not builds separated by single blanks, ended by CR LF"
                                   : ""));
    }

    const int engineIndex = FindArchiveEntry(*dir, "patchw32.dll");
    if (engineIndex < 0 || !dir->entries[engineIndex].dataInFile) {
      add("engine", false, "patchw32.dll is missing");
    } else {
      const ArchiveEntryInfo& e = dir->entries[engineIndex];
      // The window restricts the PE reader to the entry's own bytes, and the test matches the one
      // EngineProblem applies to the engine file.
      SliceSource engine(file, e.offset, e.size);
      const std::optional<PeImage> pe = ReadPeImage(engine, e.size);
      bool exported = false;
      if (pe) {
        for (const std::string& name : ReadPeExportNames(engine, e.size, *pe)) {
          exported = exported || name == IXO_ENGINE_ENTRY_POINT;
        }
      }
      add("engine", pe && exported,
          !pe ? "damaged (not a whole PE image)"
              : exported ? "a PE library exporting " IXO_ENGINE_ENTRY_POINT : "no " IXO_ENGINE_ENTRY_POINT " export");
    }

    // The patch entry is the one the patcher picks: the first name holding "ixo" or "IXO".
    const ArchiveEntryInfo* patch = nullptr;
    // Scans in directory order and keeps the first match, so an earlier entry whose name contains
    // "ixo" would take the patch's place.
    for (const ArchiveEntryInfo& e : dir->entries) {
      if (e.name.find("ixo") != std::string::npos || e.name.find("IXO") != std::string::npos) {
        patch = &e;
        break;
      }
    }
    if (!patch || !patch->dataInFile) {
      add("patch", false, "no entry the patcher would take for the patch");
    } else {
      // The patch is opened from a path through a file system, so the entry is first copied out to
      // a temporary file named with the process id. That file is registered for removal on a
      // signal and deleted right after opening.
      const std::string temp = engine::PathToUtf8(fs::temp_directory_path() /
                                                  fmt::format("ixotool-inspect-{}.rtp", engine::CurrentProcessId()));
      RegisterTemporary(temp);
      std::unique_ptr<engine::FileSystem> native = engine::MakeNativeFileSystem();
      engine::OpenedPatch opened;
      std::string why;
      // A failed copy is reported as kCannotOpenPatch, with `why` left empty.
      const engine::Status status = CopySlice(file, *patch, temp) ? engine::OpenPatch(*native, temp, &opened, &why)
                                                                  : engine::Status::kCannotOpenPatch;
      engine::RemoveFile(temp);
      ForgetTemporary(temp);
      add("patch", status == engine::Status::kOk,
          status == engine::Status::kOk
              ? fmt::format("{}: format {}, {} records, its SHA-256 and directory whole", patch->name,
                            opened.header.version, opened.records.size())
              : fmt::format("{}: {}: {}", patch->name, engine::StatusName(status), why));
      // Compared only when the patch opened and the third line is valid, since otherwise there are
      // no two lists to compare.
      if (status == engine::Status::kOk && otherOlds) {
        // The patch must serve exactly the builds the record lets the patcher accept.
        std::vector<int32_t> recordOlds = {pair.from};
        recordOlds.insert(recordOlds.end(), otherOlds->begin(), otherOlds->end());
        std::vector<int32_t> patchOlds = {static_cast<int32_t>(opened.header.oldBuild)};
        for (uint32_t b : opened.header.otherOldBuilds) patchOlds.push_back(static_cast<int32_t>(b));
        const bool same = recordOlds == patchOlds && static_cast<int32_t>(opened.header.newBuild) == pair.to;
        std::string listed;
        for (int32_t b : patchOlds) listed += (listed.empty() ? "" : ", ") + std::to_string(b);
        add("patch builds", same,
            fmt::format("the patch makes {} from {}{}", opened.header.newBuild, listed,
                        same ? ", as the version record says" : ": the version record says otherwise"));
      }
      // A record of 120 to 125 expects IXO120-125.rtp. A finding is added only on a mismatch, and
      // only when the record gave a positive `from`.
      const std::string expected = fmt::format("IXO{}-{}.rtp", pair.from, pair.to);
      if (pair.from > 0 && patch->name != expected) {
        add("patch name", false, fmt::format("{} does not name the record's builds ({})", patch->name, expected));
      }
    }
  }

  // True only if every finding passed.
  bool whole = true;
  for (const Finding& f : findings) whole = whole && f.ok;
  if (opt.json) {
    Json j;
    j.BeginObject().String("path", path).Unsigned("size", file.size()).Bool("whole", whole);
    j.Number("from", pair.from).Number("to", pair.to).BeginArray("checks");
    for (const Finding& f : findings) {
      j.BeginObject().String("check", f.check).Bool("ok", f.ok).String("detail", f.detail).EndObject();
    }
    j.EndArray().EndObject();
    fmt::print("{}\n", j.text());
  } else {
    fmt::print("{}: {}\n", path, HumanSize(file.size()));
    // Pads the status to four characters, so "ok" and "BAD" line up.
    for (const Finding& f : findings) fmt::print("  {:<4} {}: {}\n", f.ok ? "ok" : "BAD", f.check, f.detail);
    fmt::print("{}\n", whole ? "the patcher is whole" : "the patcher is NOT whole");
  }
  // An incomplete patcher returns its own exit code, distinct from an unreadable file.
  return whole ? kExitOk : kExitNotWhole;
}

}  // namespace

// Each subcommand's options live in a shared_ptr that the callback captures, so they outlive this
// function. CLI11 fills them before the callback runs, and the callback turns the result into the
// process exit code.
void AddPatcherCommands(CLI::App& app) {
  auto opt = std::make_shared<MakeOptions>();
  CLI::App* make = app.add_subcommand("make-patcher",
                                      "Build the patch between two client builds and assemble ixopatch<to>.exe");
  make->add_option("folders", opt->folders,
                   "the client folders of the older builds (one or more; the first names the patch), then the "
                   "folder of the newer build")
      ->required()
      ->expected(2, -1)
      ->check(ExistingFolder());
  AddRepairOptions(make, &opt->repair, &opt->repairMaxSize);
  make->add_option("--patcher", opt->patcher, "the bare patcher program (ixopatch.exe)")->required()->check(ExistingFile());
  make->add_option("--engine", opt->engine, "the engine library (patchw32.dll)")->required()->check(ExistingFile());
  make->add_option("-o,--output", opt->outDir, "folder that receives IXO<from>-<to>.rtp and ixopatch<to>.exe");
  make->add_option("-j,--threads", opt->threads, "threads for the diff (0: one per core)");
  make->add_flag("-f,--force", opt->force, "replace existing outputs");
  make->add_flag("--allow-downgrade", opt->allowDowngrade, "accept a new build number below the old one");
  make->add_flag("--allow-shrink", opt->allowShrink, "accept a new build that removes most of the old one");
  make->add_flag("-q,--quiet", opt->quiet, "print nothing but errors");
  make->add_flag("-v,--verbose", opt->verbose, "show every step");
  make->add_flag("--json", opt->json, "print the summary as one JSON object");
  make->callback([opt] { SetExitCode(RunMakePatcher(*opt)); });

  auto inspect = std::make_shared<InspectOptions>();
  CLI::App* inspectCmd =
      app.add_subcommand("inspect", "Check every part of an assembled patcher and say what was checked");
  inspectCmd->add_option("patcher", inspect->path, "the patcher to inspect")->required();
  inspectCmd->add_flag("--json", inspect->json, "print the findings as one JSON object");
  inspectCmd->callback([inspect] { SetExitCode(RunInspect(*inspect)); });
}

}  // namespace ixo::tools
