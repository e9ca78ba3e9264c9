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
  ConsoleProgress(const char* command, bool verbose, bool quiet)
      : command_(command), verbose_(verbose), quiet_(quiet), line_(quiet) {}

  void Message(MessageKind kind, const std::string& text) override {
    if (!verbose_ && (kind == MessageKind::kVerified || kind == MessageKind::kSkipped || kind == MessageKind::kRemoved)) {
      return;
    }
    line_.Clear();
    if (kind == MessageKind::kError) fmt::print(stderr, "{}: {}\n", command_, text);
    else if (kind == MessageKind::kWarning) fmt::print(stderr, "{}: warning: {}\n", command_, text);
    else if (!quiet_) fmt::print("{}\n", text);
  }
  void FileCount(int32_t n) override { total_ = n; }
  void FileStart(const std::string& name) override {
    ++index_;
    name_ = name;
    Show(0);
  }
  void FileProgress(uint32_t units) override { Show(units); }
  void FileEnd() override {
    if (verbose_ && !quiet_) {
      line_.Clear();
      fmt::print("wrote {}\n", name_);
    }
  }
  void Done() { line_.Clear(); }

 private:
  void Show(uint32_t units) {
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
  std::string oldDir, newDir, output;
  unsigned threads = 0;
  int level = 9;
  unsigned segmentMiB = 0, marginMiB = 0;
  bool verbose = false;
  bool quiet = false;
  bool force = false;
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
  const std::string problem = CheckOutputs({a.output}, a.force, {a.oldDir, a.newDir}, &code);
  if (!problem.empty()) {
    fmt::print(stderr, "diff: {}\n", problem);
    return code;
  }
  engine::DiffOptions opt;
  opt.threads = a.threads;
  opt.level = a.level;
  if (a.segmentMiB) {
    opt.segmentSize = uint64_t{a.segmentMiB} << 20;
    opt.wholeFileLimit = opt.segmentSize * 2;
  }
  if (a.marginMiB) opt.windowMargin = uint64_t{a.marginMiB} << 20;
  // A stream gets the patch once it is whole: built beside the temporary files first.
  const bool stream = ClassifyOutput(a.output) == OutputKind::kStream;
  const std::string target =
      stream ? engine::PathToUtf8(std::filesystem::temp_directory_path() /
                                  fmt::format("ixotool-diff-{}.rtp", engine::CurrentProcessId()))
             : a.output;
  for (const char* suffix : {"", ".spill", ".partial"}) {
    if (stream || *suffix) RegisterTemporary(target + suffix);
  }
  ProgressLine progress(a.quiet);
  // A build number that boot.ini does not give (or gives as negative) is recorded as unknown.
  opt.oldBuild = static_cast<uint32_t>(std::max(0, ReadClientBuild(a.oldDir)));
  opt.newBuild = static_cast<uint32_t>(std::max(0, ReadClientBuild(a.newDir)));
  engine::BuildReport report;
  std::string error;
  const Status s = engine::BuildPatch(a.oldDir, a.newDir, target, opt, &report, &error, [&](const std::string& line) {
    if (a.verbose) progress.Note(line);
    else progress.Update(line);
  });
  progress.Clear();
  if (s != Status::kOk) {
    PrintError("diff", error);
    return ExitCodeForBuildStatus(static_cast<int>(s));
  }
  if (stream) {
    const bool copied = CopyToStream(target, a.output, &error);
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
  opt.stagingFolder = a.staging.empty() ? fs->Join(a.dir, ".ixopatch-staging") : a.staging;
  ConsoleProgress progress("apply", a.verbose, a.quiet);
  const Status s = engine::ApplyPatch(*fs, opt, progress);
  progress.Done();
  if (s != Status::kOk) fmt::print(stderr, "apply: failed with {} ({})\n", static_cast<int>(s), engine::StatusName(s));
  return ExitCodeForApplyStatus(static_cast<int>(s));
}

struct CheckArgs {
  std::string patch, dir;
  bool json = false;
};

int RunCheck(const CheckArgs& a) {
  auto fs = engine::MakeNativeFileSystem();
  ConsoleProgress progress("check", false, a.json);
  std::vector<engine::PatchRecord> records;
  std::vector<engine::FileState> states;
  const Status s = engine::CheckPatch(*fs, a.dir, a.patch, &records, &states, progress);
  progress.Done();
  size_t files = 0, updated = 0, ready = 0;
  for (size_t i = 0; i < states.size() && i < records.size(); ++i) {
    if (records[i].IsFolder()) continue;
    ++files;
    if (states[i] == engine::FileState::kAlreadyUpdated) ++updated;
    if (states[i] == engine::FileState::kReady) ++ready;
  }
  const bool patched = s == Status::kOk && files > 0 && updated == files;
  const std::string verdict = s != Status::kOk ? "fails"
                              : patched        ? "already-patched"
                              : updated > 0    ? "partly-patched"
                                               : "applies";
  if (a.json) {
    Json j;
    j.BeginObject().String("patch", a.patch).String("folder", a.dir).String("verdict", verdict);
    j.Number("result", static_cast<int>(s)).String("resultName", engine::StatusName(s)).BeginArray("files");
    for (size_t i = 0; i < states.size() && i < records.size(); ++i) {
      if (records[i].IsFolder()) continue;
      j.BeginObject().String("path", records[i].path).String("state", engine::FileStateName(states[i])).EndObject();
    }
    j.EndArray().EndObject();
    fmt::print("{}\n", j.text());
  } else {
    if (files > 0) fmt::print("{:<16} {}\n", "state", "file");
    for (size_t i = 0; i < states.size() && i < records.size(); ++i) {
      if (records[i].IsFolder()) continue;
      fmt::print("{:<16} {}\n", engine::FileStateName(states[i]), records[i].path);
    }
    if (s != Status::kOk) {
      fmt::print(stderr, "check: the patch would fail with {} ({})\n", static_cast<int>(s), engine::StatusName(s));
    } else if (patched) {
      fmt::print("the folder is already patched: every file has its new content; nothing to do\n");
    } else if (updated > 0) {
      fmt::print("the patch applies: {} of {} files still to change, {} already have their new content (an "
                 "interrupted run?)\n",
                 ready, files, updated);
    } else {
      fmt::print("the patch applies: {} files to change\n", files);
    }
  }
  return ExitCodeForApplyStatus(static_cast<int>(s));
}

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
  uint64_t oldBytes = 0, newBytes = 0;
  for (const engine::PatchRecord& r : opened.records) {
    if (r.HasOld()) oldBytes += r.oldSize;
    if (r.HasNew()) newBytes += r.newSize;
  }
  auto hex = [](const engine::Fingerprint& f) {
    std::string out;
    for (unsigned char c : f) out += fmt::format("{:02x}", c);
    return out;
  };
  if (a.json) {
    Json j;
    j.BeginObject()
        .String("patch", a.patch)
        .Unsigned("format", opened.header.version)
        .Unsigned("oldBuild", opened.header.oldBuild)
        .Unsigned("newBuild", opened.header.newBuild)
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
      if (r.HasOld()) j.Unsigned("oldSize", r.oldSize).String("oldFingerprint", hex(r.oldPrint));
      if (r.HasNew()) j.Unsigned("newSize", r.newSize).String("newFingerprint", hex(r.newPrint));
      j.Bool("readOnly", r.NewReadOnly()).EndObject();
    }
    j.EndArray().EndObject();
    fmt::print("{}\n", j.text());
    return kExitOk;
  }
  // The digest line as sha256sum prints it, so `sha256sum -c` can check the file.
  fmt::print("{}  {}\n", engine::DigestHex(opened.digest), a.patch);
  auto build = [](uint32_t b) { return b ? std::to_string(b) : std::string("unknown"); };
  fmt::print("format {}, build {} -> {}, {} records, payload {} in {} blocks\n", opened.header.version,
             build(opened.header.oldBuild), build(opened.header.newBuild), opened.records.size(),
             HumanSize(opened.header.payloadSize), opened.header.blockCount);
  fmt::print("{:<7} {:>12}    {:>12}  {}\n", "kind", "old size", "new size", "path");
  for (const engine::PatchRecord& r : opened.records) {
    std::string line = fmt::format("{:<7}", KindName(r.kind));
    if (r.HasOld()) line += fmt::format(" {:>12}", r.oldSize);
    else line += fmt::format(" {:>12}", "-");
    if (r.HasNew()) line += fmt::format(" -> {:>12}", r.newSize);
    else line += fmt::format("    {:>12}", "-");
    line += fmt::format("  {}", r.path);
    if (!r.source.empty() && r.source != r.path) line += fmt::format(" (from {})", r.source);
    if (r.NewReadOnly()) line += " [read-only]";
    fmt::print("{}\n", line);
  }
  fmt::print("old files: {}; new files: {}\n", HumanSize(oldBytes), HumanSize(newBytes));
  return kExitOk;
}

}  // namespace

void AddPatchCommands(CLI::App& app) {
  auto d = std::make_shared<DiffArgs>();
  CLI::App* diff = app.add_subcommand("diff", "Build a patch that turns OLD_DIR into NEW_DIR");
  diff->add_option("old", d->oldDir, "the client folder of build N")->required()->check(ExistingFolder());
  diff->add_option("new", d->newDir, "the client folder of build N+1")->required()->check(ExistingFolder());
  diff->add_option("-o,--output", d->output, "the patch file to write (- for standard output)")->required();
  diff->add_option("-j,--threads", d->threads, "threads (default: one per core)");
  diff->add_option("--level", d->level, "LZMA preset (default 9)")->check(CLI::Range(0, 9));
  diff->add_option("--segment-mib", d->segmentMiB, "large files: new bytes per segment (default 32)")
      ->check(CLI::Range(1u, 512u));
  diff->add_option("--margin-mib", d->marginMiB,
                   "large files: old bytes searched on each side of a segment (default 32)")
      ->check(CLI::Range(1u, 512u));
  diff->add_flag("-f,--force", d->force, "replace an existing output");
  diff->add_flag("-q,--quiet", d->quiet, "print nothing but errors");
  diff->add_flag("-v,--verbose", d->verbose, "show the steps");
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
