// Apply of hostile patch bytes to a small fixed client folder (fuzz_support.h) in memory:
// it fails with the client exactly as it was, or succeeds with every record carried out
// (each written file has its new size, SHA-256 and read-only attribute, each removed file
// is gone, each made folder is there); either way nothing outside the client folder
// changes and no more than kOutputBudget bytes are ever written. A second run of the same
// patch must keep to the same rules.
//
// Input: one mode byte. Mode 0: the rest is a patch file without its digest (the digest
// is appended, so that the damage reaches the parser and the decoders). Mode 1: a record
// count, a block count, a 16-bit directory length, the 32-byte content digest, the
// directory as it is once decoded, then the payload area; the header and the coded
// directory are made here, which lets the fuzzer change records without having to keep
// an LZMA2 stream intact. With bit 1 of the mode byte set, the client also holds an
// executable (FixedClientWithExecutable), so that a transformed record finds its source.
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "apply/applier.h"
#include "apply/memory_file_system.h"
#include "apply/patch_file.h"
#include "format/alternatives.h"
#include "format/client_path.h"
#include "diff/stream_encoder.h"
#include "format/delta_format.h"
#include "fuzz_support.h"

using namespace ixo::engine;
using ixo::fuzz::TreeSpec;

namespace {

constexpr uint64_t kOutputBudget = 1 << 20;

// The memory file system with a cap on the bytes written through it, across all files.
class BoundedFileSystem : public MemoryFileSystem {
 public:
  FsError Create(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    std::unique_ptr<OutputFile> inner;
    const FsError e = MemoryFileSystem::Create(path, &inner);
    if (e == FsError::kOk) *file = std::make_unique<Bounded>(std::move(inner), &written_);
    return e;
  }

 private:
  class Bounded : public OutputFile {
   public:
    Bounded(std::unique_ptr<OutputFile> inner, uint64_t* written) : inner_(std::move(inner)), written_(written) {}
    FsError Write(const void* data, size_t n) override {
      if (n > kOutputBudget - *written_) return FsError::kDiskFull;
      *written_ += n;
      return inner_->Write(data, n);
    }
    FsError Flush() override { return inner_->Flush(); }
    FsError Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<OutputFile> inner_;
    uint64_t* written_;
  };
  uint64_t written_ = 0;
};

std::string PatchFromParts(const uint8_t* data, size_t size) {
  if (size < 4 + kDigestSize) return {};
  PatchHeader h;
  h.recordCount = data[0];
  h.blockCount = data[1];
  size_t dirSize = data[2] | size_t{data[3]} << 8;
  std::copy(data + 4, data + 4 + kDigestSize, h.contentDigest.begin());
  data += 4 + kDigestSize, size -= 4 + kDigestSize;
  if (dirSize > size) dirSize = size;
  std::string coded;
  if (!EncodeStream(std::string(reinterpret_cast<const char*>(data), dirSize), kMaxDirectoryDictionary, 1, &coded)) {
    return {};
  }
  h.directorySize = static_cast<uint32_t>(coded.size());
  h.directoryRawSize = static_cast<uint32_t>(dirSize);
  h.payloadSize = size - dirSize;
  return EncodeHeader(h) + coded + std::string(reinterpret_cast<const char*>(data + dirSize), size - dirSize);
}

Status Apply(MemoryFileSystem& fs) {
  ixo::engine::testing::SilentProgress progress;
  return ApplyPatch(fs, ApplyOptions{ixo::fuzz::kClientRoot, ixo::fuzz::kPatchPath, ixo::fuzz::kStagingFolder},
                    progress);
}

// What the client folder must show after a successful run of the patch's records (the new
// files' full digests as its content digest says); empty when it does.
std::string MissedRecord(MemoryFileSystem& fs, const OpenedPatch& patch) {
  const std::vector<PatchRecord>& records = patch.records;
  std::vector<Digest> newDigests;
  std::set<std::string> written;
  for (const PatchRecord& r : records) {
    if (r.HasNew() || r.kind == RecordKind::kMakeFolder) written.insert(FoldCase(r.path));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const PatchRecord& r = records[i];
    // The members of an alternative group make one file: checked and counted once.
    if (i > 0 && ContinuesGroup(records[i - 1], r)) continue;
    const std::string target = fs.Join(ixo::fuzz::kClientRoot, r.path);
    FileInfo info;
    const bool exists = fs.Stat(target, &info) == FsError::kOk;
    if (r.kind == RecordKind::kMakeFolder && !(exists && info.isFolder)) return "folder not made: " + r.path;
    if (r.kind == RecordKind::kRemoveFile && exists && !info.isFolder && !written.count(FoldCase(r.path))) {
      return "file not removed: " + r.path;
    }
    if (!r.HasNew()) continue;
    if (!exists || info.isFolder) return "file not written: " + r.path;
    Digest digest{};
    uint64_t size = 0;
    if (HashFile(fs, target, &digest, &size) != FsError::kOk || size != r.newSize ||
        FingerprintOf(digest, FingerprintWidth(patch.header.version)) != r.newPrint) {
      return "file without its new content: " + r.path;
    }
    newDigests.push_back(digest);
    if (info.readOnly != r.NewReadOnly()) return "file with the wrong read-only attribute: " + r.path;
  }
  if (ContentDigest(newDigests) != patch.header.contentDigest) return "new files the content digest does not confirm";
  return {};
}

// Everything but the client folder.
std::map<std::string, std::string> Surroundings(const MemoryFileSystem& fs) {
  std::map<std::string, std::string> all = fs.Snapshot("");
  for (auto it = all.begin(); it != all.end();) {
    it = it->first == "c/" || it->first.compare(0, 2, "c/") == 0 ? all.erase(it) : std::next(it);
  }
  return all;
}

// What differs between two snapshots, one line a path, for the report of a broken property.
std::string Differences(const std::map<std::string, std::string>& was, const std::map<std::string, std::string>& is) {
  std::string out;
  for (const auto& [path, content] : was) {
    auto it = is.find(path);
    if (it == is.end()) {
      out += "  removed " + path + "\n";
    } else if (it->second != content) {
      out += "  changed " + path + "\n";
    }
  }
  for (const auto& [path, content] : is) {
    if (!was.count(path)) out += "  added " + path + "\n";
  }
  return out;
}

const TreeSpec& ExecutableClient() {
  static const TreeSpec tree = ixo::fuzz::FixedClientWithExecutable();
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string body =
      data[0] % 2 == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : PatchFromParts(data + 1, size - 1);

  BoundedFileSystem fs;
  ixo::engine::testing::LoadIntoMemory(&fs, ixo::fuzz::kClientRoot,
                                       (data[0] & 2) != 0 ? ExecutableClient() : ixo::fuzz::FixedClient());
  fs.AddFile(ixo::fuzz::kPatchPath, ixo::fuzz::Sealed(body));
  // Around the client: a sibling whose name the client's is a prefix of, and a parent file.
  fs.AddFile("/c-other/keep.txt", "a sibling folder");
  fs.AddFile("/keep.txt", "beside the client");
  fs.SetFreeSpace(4 * kOutputBudget);
  const auto before = fs.Snapshot("");
  const auto around = Surroundings(fs);
  OpenedPatch opened;
  std::string why;
  const bool parsed = OpenPatch(fs, ixo::fuzz::kPatchPath, &opened, &why) == Status::kOk;

  const Status first = Apply(fs);
  const auto afterFirst = fs.Snapshot("");
  if (first != Status::kOk) {
    if (afterFirst != before) {
      std::fprintf(stderr, "apply failed with %d and left:\n%s", static_cast<int>(first),
                   Differences(before, afterFirst).c_str());
    }
    IXO_FUZZ_CHECK(afterFirst == before, "a failed apply changed the file system");
    return 0;
  }
  IXO_FUZZ_CHECK(Surroundings(fs) == around, "apply changed something outside the client folder");
  IXO_FUZZ_CHECK(parsed, "apply succeeded with a patch that does not open");
  const std::string missed = MissedRecord(fs, opened);
  if (!missed.empty()) std::fprintf(stderr, "%s\n", missed.c_str());
  IXO_FUZZ_CHECK(missed.empty(), "apply succeeded without carrying out every record");

  const Status second = Apply(fs);
  if (second != Status::kOk) {
    IXO_FUZZ_CHECK(fs.Snapshot("") == afterFirst, "a failed second run changed the file system");
  } else {
    IXO_FUZZ_CHECK(Surroundings(fs) == around, "a second run changed something outside the client folder");
  }
  return 0;
}
