// Diff then apply over two small folders the fuzzer makes: the patch builds, applies to
// the old folder, and leaves exactly the new one (content and read-only attributes); a
// second run of the same patch succeeds and changes nothing. For some inputs the patch is
// built again on two threads and must come out byte for byte the same.
//
// The folders draw their paths from a fixed set (so that both are valid Windows client
// folders) and their contents from the input: fresh bytes, a copy of an old file, or an
// old file with a few edits, sometimes repeated to a few KiB. One bit picks tiny segment
// sizes, so that the segmented path of large files runs on small ones too (an old file
// indexed whole then in several parts).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace ixo::engine;
using ixo::fuzz::TreeSpec;

namespace {

// Files and folders a tree may hold. "x" and "x/inner" exclude each other in one tree.
const char* const kFiles[] = {"a.txt", "B.dat", "sub/c.bin", "sub/deep/d", "E", "x", "x/inner", "other/f.x"};
const char* const kFolders[] = {"empty/", "sub/", "other/deep2/"};

std::string Content(FuzzedDataProvider& in, const std::vector<std::string>& oldContents) {
  std::string s;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      s = in.ConsumeRandomLengthString(300);
      break;
    case 1:
      if (!oldContents.empty()) s = oldContents[in.ConsumeIntegralInRange<size_t>(0, oldContents.size() - 1)];
      break;
    default:
      if (!oldContents.empty()) s = oldContents[in.ConsumeIntegralInRange<size_t>(0, oldContents.size() - 1)];
      for (int edits = in.ConsumeIntegralInRange(1, 4); edits > 0; --edits) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, s.size());
        const size_t cut = in.ConsumeIntegralInRange<size_t>(0, s.size() - at);
        s.replace(at, cut, in.ConsumeRandomLengthString(40));
      }
      break;
  }
  if (in.ConsumeBool()) {
    const std::string unit = s;
    for (int copies = in.ConsumeIntegralInRange(1, 40); copies > 0 && s.size() < 16384; --copies) s += unit;
  }
  return s;
}

TreeSpec MakeTree(FuzzedDataProvider& in, const std::vector<std::string>& oldContents) {
  TreeSpec tree;
  for (const char* path : kFiles) {
    if (!in.ConsumeBool()) continue;
    const std::string p = path;
    if ((p == "x" && tree.count("x/inner")) || (p == "x/inner" && tree.count("x"))) continue;
    const bool readOnly = in.ConsumeBool() && in.ConsumeBool();
    tree[p] = (readOnly ? "[ro]" : "") + Content(in, oldContents);
  }
  for (const char* folder : kFolders) {
    if (in.ConsumeBool()) tree[folder] = "";
  }
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  DiffOptions options;
  options.threads = 1;
  options.level = 1;
  if (in.ConsumeBool()) {
    options.wholeFileLimit = 512;
    options.segmentSize = in.ConsumeIntegralInRange<uint64_t>(16, 300);
    options.wholeOldPieceSize = in.ConsumeIntegralInRange<uint64_t>(8, 300);
    options.windowMargin = in.ConsumeIntegralInRange<uint64_t>(0, 300);
    options.indexPartSize = in.ConsumeIntegralInRange<uint64_t>(64, 4096);
    options.pieceSampleBits = in.ConsumeIntegralInRange<int>(0, 4);
  }
  const bool twice = in.ConsumeBool() && in.ConsumeBool();
  const TreeSpec oldTree = MakeTree(in, {});
  std::vector<std::string> oldContents;
  for (const auto& [path, content] : oldTree) {
    if (path.back() != '/') oldContents.push_back(content.compare(0, 4, "[ro]") == 0 ? content.substr(4) : content);
  }
  const TreeSpec newTree = MakeTree(in, oldContents);

  ixo::engine::testing::TempDir dir;
  ixo::engine::testing::WriteTree(dir.path() / "old", oldTree);
  ixo::engine::testing::WriteTree(dir.path() / "new", newTree);
  BuildReport report;
  std::string error;
  const Status built = BuildPatch(dir / "old", dir / "new", dir / "p.ixo", options, &report, &error);
  if (built != Status::kOk) std::fprintf(stderr, "build: %s\n", error.c_str());
  IXO_FUZZ_CHECK(built == Status::kOk, "two valid client folders gave no patch");

  const std::string patch = ixo::engine::testing::ReadAll(dir.path() / "p.ixo");
  if (twice) {
    DiffOptions threaded = options;
    threaded.threads = 2;
    IXO_FUZZ_CHECK(BuildPatch(dir / "old", dir / "new", dir / "p2.ixo", threaded, &report, &error) == Status::kOk,
                   "a second build failed");
    IXO_FUZZ_CHECK(ixo::engine::testing::ReadAll(dir.path() / "p2.ixo") == patch, "the patch depends on the threads");
  }

  MemoryFileSystem fs;
  ixo::engine::testing::LoadIntoMemory(&fs, "/c", oldTree);
  fs.AddFile("/p/patch.ixo", patch);
  ixo::engine::testing::SilentProgress progress;
  const ApplyOptions apply{"/c", "/p/patch.ixo", "/c/.staging"};
  const Status applied = ApplyPatch(fs, apply, progress);
  if (applied != Status::kOk) std::fprintf(stderr, "apply: %s\n", progress.lastError.c_str());
  IXO_FUZZ_CHECK(applied == Status::kOk, "the patch does not apply to the folder it was made from");
  const std::string difference = ixo::engine::testing::TreeDifference(fs.Snapshot("/c"), newTree);
  if (!difference.empty()) std::fprintf(stderr, "difference:%s\n", difference.c_str());
  IXO_FUZZ_CHECK(difference.empty(), "apply did not give the new folder");

  const auto after = fs.Snapshot("");
  IXO_FUZZ_CHECK(ApplyPatch(fs, apply, progress) == Status::kOk, "a second run failed");
  IXO_FUZZ_CHECK(fs.Snapshot("") == after, "a second run changed something");
  return 0;
}
