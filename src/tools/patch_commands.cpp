// The patch engine's commands: diff (build a patch from two folders), apply, check
// (what a patch would find in a folder; changes nothing) and describe.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "apply/applier.h"
#include "apply/patch_file.h"
#include "cli_paths.h"
#include "cli_support.h"
#include "file_io.h"
#include "diff/patch_builder.h"
#include "format/alternatives.h"
#include "native_file.h"
#include "tool_commands.h"

namespace ixo::tools {

namespace {

using engine::MessageKind;
using engine::Status;

// Messages as plain lines (results on stdout, warnings and errors on stderr); file progress
// on stderr: one line rewritten in place on a terminal, cut to its width, otherwise a plain
// line every few seconds.
class ConsoleProgress : public engine::Progress {
 public:
  // The progress line gets the quiet flag too, as the messages do.
  ConsoleProgress(const char* command, bool verbose, bool quiet)
      : command_(command), verbose_(verbose), quiet_(quiet), line_(quiet) {}

  void Message(MessageKind kind, const std::string& text) override {
    // Verified, skipped and removed files are reported only with verbose; errors and warnings
    // reach stderr even when quiet.
    if (!verbose_ && (kind == MessageKind::kVerified || kind == MessageKind::kSkipped || kind == MessageKind::kRemoved)) {
      return;
    }
    // The in-place progress line is cleared first so a message never lands in the middle of it.
    line_.Clear();
    if (kind == MessageKind::kError) fmt::print(stderr, "{}: {}\n", command_, text);
    else if (kind == MessageKind::kWarning) fmt::print(stderr, "{}: warning: {}\n", command_, text);
    else if (!quiet_) fmt::print("{}\n", text);
  }
  void FileCount(int32_t n) override { total_ = n; }
  // index_ counts FileStart calls, so the first file shows as "[1/n]".
  void FileStart(const std::string& name) override {
    ++index_;
    name_ = name;
    Show(0);
  }
  void FileProgress(uint32_t units) override { Show(units); }
  // A "wrote" line appears only with verbose and without quiet.
  void FileEnd() override {
    if (verbose_ && !quiet_) {
      line_.Clear();
      fmt::print("wrote {}\n", name_);
    }
  }
  // Clears the progress line so the summary that follows starts on a fresh line.
  void Done() { line_.Clear(); }

 private:
  void Show(uint32_t units) {
    // units count in 1/32768 of a file: 16384 units show as 50%.
    const unsigned pct = units * 100u / 32768u;
    line_.Update(fmt::format("[{}/{}] {:3}% {}", index_, total_, pct, name_));
  }

  const char* command_;
  bool verbose_;
  bool quiet_;
  ProgressLine line_;
  int32_t total_ = 0, index_ = 0;
  std::string name_;
};

struct DiffArgs {
  std::vector<std::string> folders;  // the old builds' folders, then the new build's
  std::string output;
  bool repair = false;
  // 0 means no repair unless repair is set; RunDiff then picks kDefaultRepairMaxSize.
  uint64_t repairMaxSize = 0;
  unsigned threads = 0;
  int level = 9;
  // 0 leaves the engine's own segment size and margin.
  unsigned segmentMiB = 0, marginMiB = 0;
  bool verbose = false;
  bool quiet = false;
  bool force = false;
  bool noExeStage = false;
};

// Copies a finished file to a stream output (standard output, a device, a pipe).
bool CopyToStream(const std::string& from, const std::string& to, std::string* error) {
  AtomicFileWriter out(to);
  if (!out.ok() || !out.CopyFrom(from) || !out.Commit()) {
    *error = out.error();
    return false;
  }
  return true;
}

int RunDiff(const DiffArgs& a) {
  int code = 0;
  // The folders option demands at least two, so oldDirs keeps at least one folder and newDir is
  // the last.
  const std::vector<std::string> oldDirs(a.folders.begin(), a.folders.end() - 1);
  const std::string& newDir = a.folders.back();
  // Every build folder, the new one included, is an input folder, so an output inside any of them
  // is refused.
  const std::string problem = CheckOutputs({a.output}, a.force, a.folders, &code);
  if (!problem.empty()) {
    fmt::print(stderr, "diff: {}\n", problem);
    return code;
  }
  engine::DiffOptions opt;
  opt.threads = a.threads;
  opt.level = a.level;
  opt.exeStage = !a.noExeStage;
  // --segment-mib 16 gives segments of 16 MiB and handles files up to 32 MiB whole.
  if (a.segmentMiB) {
    opt.segmentSize = uint64_t{a.segmentMiB} << 20;
    opt.wholeFileLimit = opt.segmentSize * 2;
  }
  if (a.marginMiB) opt.windowMargin = uint64_t{a.marginMiB} << 20;
  // A stream gets the patch once it is whole: built beside the temporary files first.
  const bool stream = ClassifyOutput(a.output) == OutputKind::kStream;
  // The stream's patch is built in the temp folder under a name holding the process id, such as
  // "ixotool-diff-4242.rtp".
  const std::string target =
      stream ? engine::PathToUtf8(std::filesystem::temp_directory_path() /
                                  fmt::format("ixotool-diff-{}.rtp", engine::CurrentProcessId()))
             : a.output;
  // A file output registers only its ".spill" and ".partial" companions; a stream's temporary
  // patch is registered as well, since it must never outlive the run.
  for (const char* suffix : {"", ".spill", ".partial"}) {
    if (stream || *suffix) RegisterTemporary(target + suffix);
  }
  ProgressLine progress(a.quiet);
  // A build number that boot.ini does not give (or gives as negative) is recorded as unknown.
  opt.oldBuild = static_cast<uint32_t>(std::max(0, ReadClientBuild(oldDirs[0])));
  opt.newBuild = static_cast<uint32_t>(std::max(0, ReadClientBuild(newDir)));
  for (size_t b = 1; b < oldDirs.size(); ++b) {
    opt.otherOldBuilds.push_back(static_cast<uint32_t>(std::max(0, ReadClientBuild(oldDirs[b]))));
  }
  // --repair alone takes kDefaultRepairMaxSize; a --repair-max-size value implies repair and sets
  // the limit itself.
  if (a.repair || a.repairMaxSize > 0) opt.repairMaxSize = a.repairMaxSize > 0 ? a.repairMaxSize : kDefaultRepairMaxSize;
  engine::BuildReport report;
  std::string error;
  // In verbose mode each step stays on its own line; otherwise each one replaces the last.
  const Status s = engine::BuildPatchFromBuilds(oldDirs, newDir, target, opt, &report, &error, [&](const std::string& line) {
    if (a.verbose) progress.Note(line);
    else progress.Update(line);
  });
  progress.Clear();
  if (s != Status::kOk) {
    PrintError("diff", error);
    // The engine's status picks the exit code.
    return ExitCodeForBuildStatus(static_cast<int>(s));
  }
  if (stream) {
    const bool copied = CopyToStream(target, a.output, &error);
    // The temporary patch goes whether or not the copy worked.
    engine::RemoveFile(target);
    if (!copied) {
      PrintError("diff", error);
      return kExitCannotWrite;
    }
  }
  if (!a.quiet) {
    // The summary goes to stdout, unless the patch itself does.
    fmt::print(a.output == "-" ? stderr : stdout,
               "{}: {}; {} modified, {} added, {} copied or renamed, {} attributes only, {} removed, "
               "{} unchanged; folders: {} added, {} removed\n",
               a.output == "-" ? "patch" : a.output, HumanSize(report.patchSize), report.modified, report.added,
               report.copied, report.attributes, report.removed, report.unchanged, report.foldersMade,
               report.foldersRemoved);
  }
  return kExitOk;
}

struct ApplyArgs {
  std::string patch, dir, staging;
  bool verbose = false;
  bool quiet = false;
};

int RunApply(const ApplyArgs& a) {
  auto fs = engine::MakeNativeFileSystem();
  engine::ApplyOptions opt;
  opt.clientFolder = a.dir;
  opt.patchPath = a.patch;
  // The default staging folder lies inside the client folder, so it is on the same volume as the
  // files it replaces.
  opt.stagingFolder = a.staging.empty() ? fs->Join(a.dir, ".ixopatch-staging") : a.staging;
  ConsoleProgress progress("apply", a.verbose, a.quiet);
  const Status s = engine::ApplyPatch(*fs, opt, progress);
  progress.Done();
  // Success prints nothing here; the exit code comes from the same mapping in every case.
  if (s != Status::kOk) fmt::print(stderr, "apply: failed with {} ({})\n", static_cast<int>(s), engine::StatusName(s));
  return ExitCodeForApplyStatus(static_cast<int>(s));
}

struct CheckArgs {
  std::string patch, dir;
  bool json = false;
};

int RunCheck(const CheckArgs& a) {
  auto fs = engine::MakeNativeFileSystem();
  // With --json the progress object is quiet, so stdout holds only the JSON object; verbose stays
  // off.
  ConsoleProgress progress("check", false, a.json);
  std::vector<engine::PatchRecord> records;
  std::vector<engine::FileState> states;
  std::vector<bool> repairs;
  const Status s = engine::CheckPatch(*fs, a.dir, a.patch, &records, &states, progress, &repairs);
  progress.Done();
  // What a file matched, for the files of alternative groups and repairs: "way 2 of 3: old
  // data\a.dat, 1403173 bytes", "repair: restored whole".
  std::vector<std::string> how(records.size());
  // GroupEnd gives one past the last record of the group that starts at begin; only groups whose
  // first record is an alternative get descriptions, and the loop stops at the shorter of records
  // and states.
  for (size_t begin = 0; begin < records.size() && begin < states.size();) {
    const size_t end = engine::GroupEnd(records, begin);
    for (size_t i = begin; i < end && records[begin].Alternative(); ++i) {
      const engine::PatchRecord& r = records[i];
      if (states[i] == engine::FileState::kUnused) continue;
      // A repair is named before any way, so a repaired file never shows a way description.
      if (i < repairs.size() && repairs[i]) how[i] = "repair: matches no old build, restored whole";
      else if (states[i] == engine::FileState::kReady && r.HasOld())
        how[i] = fmt::format("way {} of {}: old {}, {} bytes", i - begin + 1, end - begin, r.source, r.oldSize);
      else if (states[i] == engine::FileState::kReady) how[i] = fmt::format("way {} of {}: whole", i - begin + 1, end - begin);
    }
    begin = end;
  }
  size_t files = 0, updated = 0, ready = 0;
  for (size_t i = 0; i < states.size() && i < records.size(); ++i) {
    // Folders and unused alternatives are not counted as files.
    if (records[i].IsFolder() || states[i] == engine::FileState::kUnused) continue;
    // A repair copy of a file no build changes, found sound, says nothing about the run.
    const bool soundCopy = records[i].Repair() && engine::GroupEnd(records, i) == i + 1 &&
                           (i == 0 || !engine::ContinuesGroup(records[i - 1], records[i])) &&
                           states[i] == engine::FileState::kAlreadyUpdated;
    // Nor does a removal of a file the folder does not have (a patch from several old
    // builds removes what any of them had).
    const bool absent = records[i].kind == engine::RecordKind::kRemoveFile && states[i] == engine::FileState::kAlreadyUpdated;
    if (soundCopy || absent) continue;
    ++files;
    if (states[i] == engine::FileState::kAlreadyUpdated) ++updated;
    if (states[i] == engine::FileState::kReady) ++ready;
  }
  // With nothing counted, updated == files holds at 0, so a run that succeeds with no files is
  // reported as already patched.
  const bool patched = s == Status::kOk && updated == files;
  // Failure outranks every other verdict; "partly-patched" needs at least one file updated and at
  // least one not.
  const std::string verdict = s != Status::kOk ? "fails"
                              : patched        ? "already-patched"
                              : updated > 0    ? "partly-patched"
                                               : "applies";
  if (a.json) {
    Json j;
    j.BeginObject().String("patch", a.patch).String("folder", a.dir).String("verdict", verdict);
    j.Number("result", static_cast<int>(s)).String("resultName", engine::StatusName(s)).BeginArray("files");
    for (size_t i = 0; i < states.size() && i < records.size(); ++i) {
      if (records[i].IsFolder() || states[i] == engine::FileState::kUnused) continue;
      j.BeginObject().String("path", records[i].path).String("state", engine::FileStateName(states[i]));
      // "repair" appears only when true; "how" only for files in alternative groups or repairs.
      if (i < repairs.size() && repairs[i]) j.Bool("repair", true);
      if (!how[i].empty()) j.String("how", how[i]);
      j.EndObject();
    }
    j.EndArray().EndObject();
    fmt::print("{}\n", j.text());
  } else {
    if (files > 0) fmt::print("{:<16} {}\n", "state", "file");
    for (size_t i = 0; i < states.size() && i < records.size(); ++i) {
      if (records[i].IsFolder() || states[i] == engine::FileState::kUnused) continue;
      const bool repair = i < repairs.size() && repairs[i];
      // A repair shows "repair" in the state column instead of the state's name.
      fmt::print("{:<16} {}{}\n", repair ? "repair" : engine::FileStateName(states[i]), records[i].path,
                 how[i].empty() ? "" : " (" + how[i] + ")");
    }
    if (s != Status::kOk) {
      fmt::print(stderr, "check: the patch would fail with {} ({})\n", static_cast<int>(s), engine::StatusName(s));
    } else if (patched) {
      fmt::print("the folder is already patched: every file has its new content; nothing to do\n");
    } else if (updated > 0) {
      fmt::print("the patch applies: {} of {} files still to change, {} already have their new content (an "
                 "interrupted run, or files this build has as the new one has them)\n",
                 ready, files, updated);
    } else {
      fmt::print("the patch applies: {} files to change\n", files);
    }
  }
  // check ends with the same exit code apply would, so a script can test a patch before running
  // it.
  return ExitCodeForApplyStatus(static_cast<int>(s));
}

// A value outside the known kinds prints as "?".
const char* KindName(engine::RecordKind k) {
  switch (k) {
    case engine::RecordKind::kMakeFolder: return "mkdir";
    case engine::RecordKind::kAddFile: return "add";
    case engine::RecordKind::kDeltaFile: return "patch";
    case engine::RecordKind::kCopyFile: return "copy";
    case engine::RecordKind::kSetAttributes: return "attrib";
    case engine::RecordKind::kRemoveFile: return "remove";
    case engine::RecordKind::kRemoveFolder: return "rmdir";
  }
  return "?";
}

struct DescribeArgs {
  std::string patch;
  bool json = false;
};

int RunDescribe(const DescribeArgs& a) {
  auto fs = engine::MakeNativeFileSystem();
  engine::OpenedPatch opened;
  std::string why;
  const Status s = engine::OpenPatch(*fs, a.patch, &opened, &why);
  if (s != Status::kOk) {
    fmt::print(stderr, "describe: {}\n", why);
    return ExitCodeForApplyStatus(static_cast<int>(s));
  }
  // Each record with old or new data adds its size, so every way of an alternative group counts
  // toward the totals.
  uint64_t oldBytes = 0, newBytes = 0;
  for (const engine::PatchRecord& r : opened.records) {
    if (r.HasOld()) oldBytes += r.oldSize;
    if (r.HasNew()) newBytes += r.newSize;
  }
  // The patch format decides how many fingerprint bytes are shown as hex.
  const size_t printWidth = engine::FingerprintWidth(opened.header.version);
  auto hex = [printWidth](const engine::Fingerprint& f) {
    std::string out;
    for (size_t i = 0; i < printWidth; ++i) out += fmt::format("{:02x}", f[i]);
    return out;
  };
  // The first old build leads, followed by the others, in the order diff was given the folders.
  std::vector<uint32_t> oldBuilds = {opened.header.oldBuild};
  oldBuilds.insert(oldBuilds.end(), opened.header.otherOldBuilds.begin(), opened.header.otherOldBuilds.end());
  // Per record: its place in its alternative group ("" outside one), "way 2 of 3".
  std::vector<std::string> ways(opened.records.size());
  size_t groups = 0;
  // groups counts alternative groups, not the records within them.
  for (size_t begin = 0; begin < opened.records.size();) {
    const size_t end = engine::GroupEnd(opened.records, begin);
    if (opened.records[begin].Alternative()) {
      ++groups;
      for (size_t i = begin; i < end; ++i) ways[i] = fmt::format("way {} of {}", i - begin + 1, end - begin);
    }
    begin = end;
  }
  if (a.json) {
    Json j;
    j.BeginObject()
        .String("patch", a.patch)
        .Unsigned("format", opened.header.version)
        .Unsigned("oldBuild", opened.header.oldBuild)
        .Unsigned("newBuild", opened.header.newBuild)
        .BeginArray("oldBuilds");
    for (uint32_t b : oldBuilds) j.Unsigned(nullptr, b);
    j.EndArray()
        .Unsigned("groups", groups)
        .String("sha256", engine::DigestHex(opened.digest))
        .String("contentDigest", engine::DigestHex(opened.header.contentDigest))
        .Unsigned("payloadSize", opened.header.payloadSize)
        .Unsigned("blocks", opened.header.blockCount)
        .Unsigned("oldBytes", oldBytes)
        .Unsigned("newBytes", newBytes)
        .BeginArray("records");
    for (const engine::PatchRecord& r : opened.records) {
      j.BeginObject().String("kind", KindName(r.kind)).String("path", r.path);
      if (!r.source.empty()) j.String("source", r.source);
      if (r.HasOld()) j.Unsigned("oldSize", r.oldSize);
      if (r.HasOld() && r.oldPrinted) j.String("oldFingerprint", hex(r.oldPrint));
      if (r.HasNew()) j.Unsigned("newSize", r.newSize).String("newFingerprint", hex(r.newPrint));
      if (r.transform == engine::TransformKind::kExeProjection) {
        j.String("transform", "exe-projection").Unsigned("transformDataSize", r.transformData.size());
      }
      // The record's index comes from its distance to the start of the vector, since the range-for
      // gives no index.
      if (!ways[&r - opened.records.data()].empty()) j.String("way", ways[&r - opened.records.data()]);
      if (r.Repair()) j.Bool("repair", true);
      j.Bool("readOnly", r.NewReadOnly()).EndObject();
    }
    j.EndArray().EndObject();
    fmt::print("{}\n", j.text());
    return kExitOk;
  }
  // The digest line as sha256sum prints it, so `sha256sum -c` can check the file.
  fmt::print("{}  {}\n", engine::DigestHex(opened.digest), a.patch);
  // Build 0 is printed as "unknown", matching how diff records a build it could not read.
  auto build = [](uint32_t b) { return b ? std::to_string(b) : std::string("unknown"); };
  std::string from;
  for (uint32_t b : oldBuilds) from += (from.empty() ? "" : ", ") + build(b);
  // With several old builds the line reads "builds 1022, 1025 -> 1031".
  fmt::print("format {}, build{} {} -> {}, {} records, payload {} in {} blocks\n", opened.header.version,
             oldBuilds.size() > 1 ? "s" : "", from, build(opened.header.newBuild), opened.records.size(),
             HumanSize(opened.header.payloadSize), opened.header.blockCount);
  if (groups > 0) {
    fmt::print("{} files with alternatives: apply takes the first way whose old file the client has\n", groups);
  }
  fmt::print("{:<7} {:>12}    {:>12}  {}\n", "kind", "old size", "new size", "path");
  for (const engine::PatchRecord& r : opened.records) {
    std::string line = fmt::format("{:<7}", KindName(r.kind));
    if (r.HasOld()) line += fmt::format(" {:>12}", r.oldSize);
    else line += fmt::format(" {:>12}", "-");
    if (r.HasNew()) line += fmt::format(" -> {:>12}", r.newSize);
    else line += fmt::format("    {:>12}", "-");
    line += fmt::format("  {}", r.path);
    // The source is shown only when it differs from the path, as for a copy or rename.
    if (!r.source.empty() && r.source != r.path) line += fmt::format(" (from {})", r.source);
    if (r.NewReadOnly()) line += " [read-only]";
    if (r.transform == engine::TransformKind::kExeProjection) {
      line += fmt::format(" [executable stage, {} bytes of side data]", r.transformData.size());
    }
    const std::string& way = ways[&r - opened.records.data()];
    if (!way.empty()) line += " [" + way + (r.Repair() ? ", repair" : "") + "]";
    fmt::print("{}\n", line);
  }
  fmt::print("old files: {}; new files: {}\n", HumanSize(oldBytes), HumanSize(newBytes));
  return kExitOk;
}

}  // namespace

// The flag and the option write into the caller's variables, which must live until parsing ends;
// the size may range from 1 byte to 1 TiB.
void AddRepairOptions(CLI::App* command, bool* repair, uint64_t* maxSize) {
  command->add_flag("--repair", *repair,
                    "carry every new file up to 1 MiB whole, so that damaged, changed or missing ones are restored");
  command->add_option("--repair-max-size", *maxSize, "repair files up to BYTES (implies --repair)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
}

// Each command's arguments live in a shared_ptr held by its callback, so they outlive this
// function; CLI11 fills them in during parse, before the callback runs.
void AddPatchCommands(CLI::App& app) {
  auto d = std::make_shared<DiffArgs>();
  CLI::App* diff = app.add_subcommand("diff", "Build a patch that turns OLD_DIR into NEW_DIR");
  diff->add_option("folders", d->folders,
                   "the client folders of the old builds (one or more), then the folder of the new build")
      ->required()
      ->expected(2, -1)
      ->check(ExistingFolder());
  diff->add_option("-o,--output", d->output, "the patch file to write (- for standard output)")->required();
  diff->add_option("-j,--threads", d->threads, "threads (default: one per core)");
  diff->add_option("--level", d->level, "LZMA preset (default 9)")->check(CLI::Range(0, 9));
  diff->add_option("--segment-mib", d->segmentMiB, "large files: new bytes per segment (default 32)")
      ->check(CLI::Range(1u, 512u));
  diff->add_option("--margin-mib", d->marginMiB,
                   "large files: old bytes searched on each side of a segment (default 32)")
      ->check(CLI::Range(1u, 512u));
  diff->add_flag("--no-exe-stage", d->noExeStage, "diff executables as plain bytes (for comparisons)")
      ->group("");  // hidden: for bench comparisons
  AddRepairOptions(diff, &d->repair, &d->repairMaxSize);
  diff->add_flag("-f,--force", d->force, "replace an existing output");
  diff->add_flag("-q,--quiet", d->quiet, "print nothing but errors");
  diff->add_flag("-v,--verbose", d->verbose, "show the steps");
  // The callback runs the command and stores its exit code, which main returns.
  diff->callback([d] { SetExitCode(RunDiff(*d)); });

  auto a = std::make_shared<ApplyArgs>();
  CLI::App* apply = app.add_subcommand("apply", "Apply a patch to a client folder");
  apply->add_option("patch", a->patch, "the patch file")->required();
  apply->add_option("dir", a->dir, "the client folder")->required()->check(ExistingFolder());
  apply->add_option("--staging", a->staging, "folder for new files before they move into place (same volume)");
  apply->add_flag("-q,--quiet", a->quiet, "print nothing but errors");
  apply->add_flag("-v,--verbose", a->verbose, "list every file");
  apply->callback([a] { SetExitCode(RunApply(*a)); });

  auto c = std::make_shared<CheckArgs>();
  CLI::App* check = app.add_subcommand("check", "Tell per file whether a patch applies to a folder; changes nothing");
  check->add_option("patch", c->patch, "the patch file")->required();
  check->add_option("dir", c->dir, "the client folder")->required()->check(ExistingFolder());
  check->add_flag("--json", c->json, "print the findings as one JSON object");
  check->callback([c] { SetExitCode(RunCheck(*c)); });

  auto p = std::make_shared<DescribeArgs>();
  CLI::App* describe = app.add_subcommand("describe", "List what a patch adds, changes and removes");
  describe->add_option("patch", p->patch, "the patch file")->required();
  describe->add_flag("--json", p->json, "print one JSON object");
  describe->callback([p] { SetExitCode(RunDescribe(*p)); });
}

}  // namespace ixo::tools
