// The patch engine's commands: diff (build a patch from two folders), apply, check
// (what a patch would find in a folder; changes nothing) and describe.
#include <fmt/core.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "apply/applier.h"
#include "apply/patch_file.h"
#include "diff/patch_builder.h"
#include "file_io.h"
#include "tool_commands.h"

namespace ixo::tools {

namespace {

using engine::MessageKind;
using engine::Status;

// Plain lines for messages; on a terminal, one self-overwriting line for file progress.
class ConsoleProgress : public engine::Progress {
 public:
  ConsoleProgress(const char* command, bool verbose)
      : command_(command), verbose_(verbose), tty_(isatty(fileno(stdout)) != 0) {}

  void Message(MessageKind kind, const std::string& text) override {
    if (!verbose_ && (kind == MessageKind::kVerified || kind == MessageKind::kSkipped || kind == MessageKind::kRemoved)) {
      return;
    }
    ClearLine();
    if (kind == MessageKind::kError) fmt::print(stderr, "{}: {}\n", command_, text);
    else if (kind == MessageKind::kWarning) fmt::print(stderr, "{}: warning: {}\n", command_, text);
    else fmt::print("{}\n", text);
  }
  void FileCount(int32_t n) override { total_ = n; }
  void FileStart(const std::string& name) override {
    ++index_;
    name_ = name;
    Show(0);
  }
  void FileProgress(uint32_t units) override { Show(units); }
  void FileEnd() override {
    if (verbose_) {
      ClearLine();
      fmt::print("wrote {}\n", name_);
    }
  }
  void Done() { ClearLine(); }

 private:
  void Show(uint32_t units) {
    if (!tty_) return;
    const unsigned pct = units * 100u / 32768u;
    if (shown_ && pct == lastPct_) return;
    lastPct_ = pct;
    std::string line = fmt::format("[{}/{}] {:3}% {}", index_, total_, pct, name_);
    if (line.size() > 100) line = line.substr(0, 97) + "...";
    fmt::print("\r{:<100}", line);
    std::fflush(stdout);
    shown_ = true;
  }
  void ClearLine() {
    if (tty_ && shown_) fmt::print("\r{:<100}\r", "");
    shown_ = false;
  }

  const char* command_;
  bool verbose_;
  bool tty_;
  bool shown_ = false;
  unsigned lastPct_ = 0;
  int32_t total_ = 0, index_ = 0;
  std::string name_;
};

struct DiffArgs {
  std::string oldDir, newDir, output;
  unsigned threads = 0;
  int level = 9;
  unsigned segmentMiB = 0, marginMiB = 0;
  bool verbose = false;
};

int RunDiff(const DiffArgs& a) {
  engine::DiffOptions opt;
  opt.threads = a.threads;
  opt.level = a.level;
  if (a.segmentMiB) {
    opt.segmentSize = uint64_t{a.segmentMiB} << 20;
    opt.wholeFileLimit = opt.segmentSize * 2;
  }
  if (a.marginMiB) opt.windowMargin = uint64_t{a.marginMiB} << 20;
  // A build number that boot.ini does not give (or gives as negative) is recorded as unknown.
  opt.oldBuild = static_cast<uint32_t>(std::max(0, ReadClientBuild(a.oldDir)));
  opt.newBuild = static_cast<uint32_t>(std::max(0, ReadClientBuild(a.newDir)));
  engine::BuildReport report;
  std::string error;
  const Status s = engine::BuildPatch(a.oldDir, a.newDir, a.output, opt, &report, &error, [&](const std::string& line) {
    if (a.verbose) fmt::print("{}\n", line);
  });
  if (s != Status::kOk) {
    fmt::print(stderr, "diff: {}\n", error);
    return static_cast<int>(s);
  }
  fmt::print("{}: {} bytes; {} modified, {} added, {} copied or renamed, {} attributes only, {} removed, "
             "{} unchanged; folders: {} added, {} removed\n",
             a.output, report.patchSize, report.modified, report.added, report.copied, report.attributes,
             report.removed, report.unchanged, report.foldersMade, report.foldersRemoved);
  return 0;
}

struct ApplyArgs {
  std::string patch, dir, staging;
  bool verbose = false;
};

int RunApply(const ApplyArgs& a) {
  auto fs = engine::MakeNativeFileSystem();
  engine::ApplyOptions opt;
  opt.clientFolder = a.dir;
  opt.patchPath = a.patch;
  opt.stagingFolder = a.staging.empty() ? fs->Join(a.dir, ".ixopatch-staging") : a.staging;
  ConsoleProgress progress("apply", a.verbose);
  const Status s = engine::ApplyPatch(*fs, opt, progress);
  progress.Done();
  if (s != Status::kOk) fmt::print(stderr, "apply: failed with {} ({})\n", static_cast<int>(s), engine::StatusName(s));
  return static_cast<int>(s);
}

int RunCheck(const std::string& patch, const std::string& dir) {
  auto fs = engine::MakeNativeFileSystem();
  ConsoleProgress progress("check", false);
  std::vector<engine::PatchRecord> records;
  std::vector<engine::FileState> states;
  const Status s = engine::CheckPatch(*fs, dir, patch, &records, &states, progress);
  for (size_t i = 0; i < states.size() && i < records.size(); ++i) {
    if (records[i].IsFolder()) continue;
    fmt::print("{:<16} {}\n", engine::FileStateName(states[i]), records[i].path);
  }
  if (s == Status::kOk) fmt::print("the patch applies\n");
  else fmt::print(stderr, "check: the patch would fail with {} ({})\n", static_cast<int>(s), engine::StatusName(s));
  return static_cast<int>(s);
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

int RunDescribe(const std::string& patch) {
  auto fs = engine::MakeNativeFileSystem();
  engine::OpenedPatch opened;
  std::string why;
  const Status s = engine::OpenPatch(*fs, patch, &opened, &why);
  if (s != Status::kOk) {
    fmt::print(stderr, "describe: {}\n", why);
    return static_cast<int>(s);
  }
  uint64_t oldBytes = 0, newBytes = 0;
  auto build = [](uint32_t b) { return b ? std::to_string(b) : std::string("unknown"); };
  fmt::print("format {}, build {} -> {}, {} records, payload {} bytes in {} blocks, sha256 {}\n", opened.header.version,
             build(opened.header.oldBuild), build(opened.header.newBuild), opened.records.size(),
             opened.header.payloadSize, opened.header.blockCount, engine::DigestHex(opened.digest));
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
    if (r.HasOld()) oldBytes += r.oldSize;
    if (r.HasNew()) newBytes += r.newSize;
  }
  fmt::print("old files: {} bytes; new files: {} bytes\n", oldBytes, newBytes);
  return 0;
}

}  // namespace

void AddPatchCommands(CLI::App& app) {
  auto d = std::make_shared<DiffArgs>();
  CLI::App* diff = app.add_subcommand("diff", "Build a patch that turns OLD_DIR into NEW_DIR");
  diff->add_option("old", d->oldDir, "the client folder of build N")->required()->check(CLI::ExistingDirectory);
  diff->add_option("new", d->newDir, "the client folder of build N+1")->required()->check(CLI::ExistingDirectory);
  diff->add_option("-o,--output", d->output, "the patch file to write")->required();
  diff->add_option("-j,--threads", d->threads, "threads (default: one per core)");
  diff->add_option("--level", d->level, "LZMA preset (default 9)")->check(CLI::Range(0, 9));
  diff->add_option("--segment-mib", d->segmentMiB, "large files: new bytes per segment (default 32)")
      ->check(CLI::Range(1u, 512u));
  diff->add_option("--margin-mib", d->marginMiB,
                   "large files: old bytes searched on each side of a segment (default 32)")
      ->check(CLI::Range(1u, 512u));
  diff->add_flag("-v,--verbose", d->verbose, "show the steps");
  diff->callback([d] { SetExitCode(RunDiff(*d)); });

  auto a = std::make_shared<ApplyArgs>();
  CLI::App* apply = app.add_subcommand("apply", "Apply a patch to a client folder");
  apply->add_option("patch", a->patch, "the patch file")->required();
  apply->add_option("dir", a->dir, "the client folder")->required()->check(CLI::ExistingDirectory);
  apply->add_option("--staging", a->staging, "folder for new files before they move into place (same volume)");
  apply->add_flag("-v,--verbose", a->verbose, "list every file");
  apply->callback([a] { SetExitCode(RunApply(*a)); });

  auto c = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* check = app.add_subcommand("check", "Tell per file whether a patch applies to a folder; changes nothing");
  check->add_option("patch", c->first, "the patch file")->required();
  check->add_option("dir", c->second, "the client folder")->required()->check(CLI::ExistingDirectory);
  check->callback([c] { SetExitCode(RunCheck(c->first, c->second)); });

  auto p = std::make_shared<std::string>();
  CLI::App* describe = app.add_subcommand("describe", "List what a patch adds, changes and removes");
  describe->add_option("patch", *p, "the patch file")->required();
  describe->callback([p] { SetExitCode(RunDescribe(*p)); });
}

}  // namespace ixo::tools
