// ixotool exe-stage OLD NEW (hidden): measures the executable stage on one pair of files.
// Prints the size of the plain byte diff (the builder's one-segment delta of OLD to NEW),
// the size of the byte diff of OLD to the projected NEW plus the serialized alignment, what
// PlanExeStage decides, and checks that the streaming Unprojector gives NEW back exactly.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "diff/stream_encoder.h"
#include "diff/suffix_diff.h"
#include "exe/address_map.h"
#include "exe/exe_stage.h"
#include "exe/projection.h"
#include "status.h"
#include "tool_commands.h"

namespace ixo::tools {

namespace {

struct ExeStageArgs {
  std::string oldPath, newPath;
  int level = 9;
};

bool ReadFile(const std::string& path, std::vector<unsigned char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

class Collect : public engine::ByteSink {
 public:
  bool Put(const void* data, size_t n) override {
    bytes.insert(bytes.end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + n);
    return true;
  }
  std::vector<unsigned char> bytes;
};

// Processor time, not wall time: the build machines are shared.
double Since(std::clock_t t0) { return 1000.0 * static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC; }

size_t DiffSize(const std::vector<unsigned char>& old, const std::vector<unsigned char>& neu, int level) {
  const engine::OldIndex index(old.data(), old.size());
  engine::RawStreams raw;
  engine::DiffPiece(index, 0, neu.data(), neu.size(), &raw);
  // The four streams coded side by side, as a payload block codes them.
  size_t total = 0;
  for (const std::string* stream : {&raw.control, &raw.runs, &raw.bytes, &raw.extra}) {
    std::string coded;
    if (!engine::EncodeStream(*stream, 8u << 20, level, &coded)) return 0;
    total += coded.size();
  }
  return total;
}

int RunExeStage(const ExeStageArgs& a) {
  std::vector<unsigned char> old, neu;
  if (!ReadFile(a.oldPath, &old) || !ReadFile(a.newPath, &neu)) {
    fmt::print(stderr, "exe-stage: cannot read {} or {}\n", a.oldPath, a.newPath);
    return static_cast<int>(engine::Status::kIoError);
  }
  std::clock_t t0 = std::clock();
  engine::ExeStageStats stats;
  const bool chosen = engine::PlanExeStage(old.data(), old.size(), neu.data(), neu.size(), &stats).has_value();
  const double planMs = Since(t0);

  t0 = std::clock();
  const std::optional<engine::ExeAlignment> aligned =
      engine::AlignExecutables(old.data(), old.size(), neu.data(), neu.size());
  const double alignMs = Since(t0);
  if (!aligned) {
    fmt::print(stderr, "exe-stage: the files are too large for the executable stage\n");
    return 1;
  }
  const std::string alignment = engine::EncodeAlignment(aligned->map, aligned->tailShift);
  std::string deflated;
  engine::EncodeStream(alignment, 8u << 20, a.level, &deflated);
  const std::optional<engine::ReferenceProjection> projection =
      engine::ReferenceProjection::Make(aligned->map, old.size(), neu.size(), aligned->tailShift);
  if (!projection) {
    fmt::print(stderr, "exe-stage: the files are too large for the executable stage\n");
    return 1;
  }
  std::vector<unsigned char> projected = neu;
  engine::ProjectReferences(projected.data(), projected.size(), *projection);

  // Apply's side: the serialized alignment read back, the projected bytes streamed in
  // pieces of an odd size.
  t0 = std::clock();
  const std::optional<engine::ReferenceProjection> reread = engine::ReferenceProjection::Decode(
      reinterpret_cast<const unsigned char*>(alignment.data()), alignment.size(), old.size(), neu.size());
  Collect restored;
  bool exact = false;
  if (reread) {
    engine::Unprojector unprojector(*reread, restored);
    bool ok = true;
    for (size_t at = 0; ok && at < projected.size(); at += 4093) {
      ok = unprojector.Put(projected.data() + at, std::min<size_t>(4093, projected.size() - at));
    }
    exact = ok && unprojector.Finish() && restored.bytes == neu;
  }
  const double unprojectMs = Since(t0);

  const size_t plain = DiffSize(old, neu, a.level);
  const size_t projectedDiff = DiffSize(old, projected, a.level);
  fmt::print("image {} sites {} aligned_sites {} equal_plain {} equal_projected {} ranges {}\n",
             stats.image ? "yes" : "no", stats.sites, stats.alignedSites, stats.equalPlain, stats.equalProjected,
             stats.ranges);
  fmt::print("plain {} projected {} alignment {} alignment_deflated {} total {} chosen {} exact {}\n", plain,
             projectedDiff, alignment.size(), deflated.size(), projectedDiff + alignment.size(), chosen ? "yes" : "no",
             exact ? "yes" : "no");
  fmt::print("old {} new {} plan_ms {:.0f} align_ms {:.0f} unproject_ms {:.0f}\n", old.size(), neu.size(), planMs,
             alignMs, unprojectMs);
  return exact ? 0 : 1;
}

}  // namespace

void AddExeStageCommand(CLI::App& app) {
  auto a = std::make_shared<ExeStageArgs>();
  CLI::App* cmd = app.add_subcommand("exe-stage", "Measure the executable stage on one pair of files");
  cmd->group("");  // hidden: a measuring tool for bench/exe_stage.sh
  cmd->add_option("old", a->oldPath, "the old file")->required()->check(CLI::ExistingFile);
  cmd->add_option("new", a->newPath, "the new file")->required()->check(CLI::ExistingFile);
  cmd->add_option("--level", a->level, "LZMA2 level of the coded streams")->check(CLI::Range(1, 9));
  cmd->callback([a] { SetExitCode(RunExeStage(*a)); });
}

}  // namespace ixo::tools
