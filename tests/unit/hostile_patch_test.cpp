// Hostile patch files: headers cut short or claiming huge sizes, delta segments that reach
// outside their old file, and a valid patch met by the wrong old file. Each row is a clean
// error with the client untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "apply/stream_decoder.h"
#include "diff/suffix_diff.h"
#include "engine_test_support.h"
#include "format/delta_format.h"
#include "format/patch_format.h"

namespace ixo::engine {
namespace {

using testing::BytesFile;
using testing::StringSink;

std::string Resealed(std::string patch) {
  const Digest d = Sha256Of(patch.data(), patch.size() - kDigestSize);
  patch.replace(patch.size() - kDigestSize, kDigestSize, reinterpret_cast<const char*>(d.data()), d.size());
  return patch;
}

// A whole patch file holding `records` and no payload.
std::string PatchOf(const std::vector<PatchRecord>& records) {
  const std::string raw = EncodeDirectory(records);
  std::string deflated;
  if (!Deflate(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), 1, &deflated)) return {};
  PatchHeader h;
  h.recordCount = static_cast<uint32_t>(records.size());
  h.directorySize = static_cast<uint32_t>(deflated.size());
  h.directoryRawSize = static_cast<uint32_t>(raw.size());
  return Resealed(EncodeHeader(h) + deflated + std::string(kDigestSize, '\0'));
}

struct Applied {
  Status status;
  std::string difference;  // from the client before the run; empty when untouched
};

Applied ApplyTo(const testing::TreeSpec& client, const std::string& patch) {
  MemoryFileSystem fs;
  testing::LoadIntoMemory(&fs, "/c", client);
  const auto before = fs.Snapshot("/c");
  fs.AddFile("/p.ixo", patch);
  testing::SilentProgress progress;
  const Status s = ApplyPatch(fs, ApplyOptions{"/c", "/p.ixo", "/c/cache"}, progress);
  return {s, testing::TreeDifference(fs.Snapshot("/c"), before)};
}

TEST(HostilePatchHeader, EveryTruncationIsRefused) {
  PatchHeader h;
  h.recordCount = 1;
  h.directoryRawSize = 200;
  const std::string bytes = EncodeHeader(h);
  ASSERT_EQ(bytes.size(), kHeaderSize);
  for (size_t n = 0; n < kHeaderSize; ++n) {
    EXPECT_FALSE(DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()), n)) << "cut to " << n;
  }
  EXPECT_TRUE(DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()), kHeaderSize));
}

// Offsets of the header's fields (docs/patch_format.md).
constexpr size_t kRecordCountAt = 16, kDirectorySizeAt = 20, kPayloadSizeAt = 24, kRawSizeAt = 32;

void Put(std::string* bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}
uint64_t Get(const std::string& bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// A real patch whose header lies about a size, resealed so that only the size checks stand
// in the way: no allocation of the claimed size, no read past the file, no change.
TEST(HostilePatchHeader, HugeOrWrongLengthsAreInvalidPatches) {
  const testing::TreeSpec old = testing::FixtureOld();
  const std::string good = testing::BuildPatchBytes(old, testing::FixtureNew());
  ASSERT_FALSE(good.empty());
  const struct {
    const char* why;
    size_t at, width;
    int64_t delta;     // added to the stored value, unless
    uint64_t value;    // this is set
  } cases[] = {
      {"record count one higher", kRecordCountAt, 4, 1, 0},
      {"record count one lower", kRecordCountAt, 4, -1, 0},
      {"record count 2^32-1", kRecordCountAt, 4, 0, 0xFFFFFFFFu},
      {"directory one byte longer", kDirectorySizeAt, 4, 1, 0},
      {"directory one byte shorter", kDirectorySizeAt, 4, -1, 0},
      {"directory of 4 GiB", kDirectorySizeAt, 4, 0, 0xFFFFFFFFu},
      {"directory at the size limit", kDirectorySizeAt, 4, 0, kMaxDirectorySize},
      {"inflated directory one byte longer", kRawSizeAt, 4, 1, 0},
      {"inflated directory of 4 GiB", kRawSizeAt, 4, 0, 0xFFFFFFFFu},
      {"inflated directory at the size limit", kRawSizeAt, 4, 0, kMaxDirectorySize},
      {"payload area one byte longer", kPayloadSizeAt, 8, 1, 0},
      {"payload area one byte shorter", kPayloadSizeAt, 8, -1, 0},
      {"payload area of 2^62 bytes", kPayloadSizeAt, 8, 0, uint64_t{1} << 62},
      {"payload area of 2^64-1 bytes: the file size would wrap", kPayloadSizeAt, 8, 0, ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    Put(&bad, c.at, c.value ? c.value : Get(good, c.at, c.width) + static_cast<uint64_t>(c.delta), c.width);
    const Applied a = ApplyTo(old, Resealed(bad));
    EXPECT_EQ(a.status, Status::kInvalidPatch) << c.why;
    EXPECT_EQ(a.difference, "") << c.why;
  }
}

// One delta segment (delta_format.h) built by hand: header varints, then the four streams.
std::string Segment(uint64_t newLength, uint64_t oldStart, const std::vector<uint64_t>& control,
                    const std::vector<uint64_t>& runs, const std::string& bytes, const std::string& extra) {
  auto varints = [](const std::vector<uint64_t>& values) {
    std::string s;
    for (uint64_t v : values) PutVarint(&s, v);
    return s;
  };
  std::string streams[4] = {varints(control), varints(runs), bytes, extra};
  std::string deflated[4];
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Deflate(reinterpret_cast<const unsigned char*>(streams[i].data()), streams[i].size(), 9, &deflated[i]));
  }
  std::string out;
  PutVarint(&out, newLength);
  PutVarint(&out, oldStart);
  for (const std::string& d : deflated) PutVarint(&out, d.size());
  for (const std::string& d : deflated) out += d;
  return out;
}

// Every instruction that would read outside the old file, or produce more or less than
// the file needs, is refused before a byte of it is read.
TEST(HostileDelta, ReachingOutsideTheOldFileIsCorrupt) {
  const std::string old = "0123456789";
  const uint64_t back6 = ZigZag(-6), far = ZigZag(int64_t{1} << 40), huge = ~uint64_t{0};
  const struct {
    const char* why;
    std::string segment;
    uint64_t expected;
    bool hasOld;
    DecodeResult result;
  } cases[] = {
      {"the whole old file, added to zeros", Segment(10, 0, {10, 0, 0}, {10, 0}, "", ""), 10, true, DecodeResult::kOk},
      {"an add one byte past the old file", Segment(11, 0, {11, 0, 0}, {11, 0}, "", ""), 11, true, DecodeResult::kCorrupt},
      {"a start behind the old file", Segment(1, 11, {1, 0, 0}, {1, 0}, "", ""), 1, true, DecodeResult::kCorrupt},
      {"a start at 2^64-1", Segment(1, huge, {1, 0, 0}, {1, 0}, "", ""), 1, true, DecodeResult::kCorrupt},
      {"a seek before the old file's start", Segment(10, 0, {5, 0, back6, 5, 0, 0}, {10, 0}, "", ""), 10, true,
       DecodeResult::kCorrupt},
      {"a seek 1 TiB forward, then an add", Segment(10, 0, {5, 0, far, 5, 0, 0}, {10, 0}, "", ""), 10, true,
       DecodeResult::kCorrupt},
      {"a copy longer than the extra stream", Segment(5, 0, {0, 5, 0}, {}, "", "abc"), 5, true, DecodeResult::kCorrupt},
      {"an add longer than the add stream", Segment(10, 0, {10, 0, 0}, {4, 0}, "", ""), 10, true,
       DecodeResult::kCorrupt},
      {"lengths whose sum wraps to zero", Segment(5, 0, {1, huge, 0}, {1, 0}, "", ""), 5, true, DecodeResult::kCorrupt},
      {"an instruction that makes no progress", Segment(5, 0, {0, 0, 0}, {}, "", ""), 5, true, DecodeResult::kCorrupt},
      {"a segment longer than the file", Segment(10, 0, {10, 0, 0}, {10, 0}, "", ""), 5, true, DecodeResult::kCorrupt},
      {"a segment shorter than the file", Segment(5, 0, {5, 0, 0}, {5, 0}, "", ""), 10, true, DecodeResult::kCorrupt},
      {"an add in a new file, which has no old bytes", Segment(1, 0, {1, 0, 0}, {1, 0}, "", ""), 1, false,
       DecodeResult::kCorrupt},
      {"extra bytes left unused", Segment(3, 0, {0, 3, 0}, {}, "", "abcd"), 3, true, DecodeResult::kCorrupt},
  };
  for (const auto& c : cases) {
    BytesFile patch(c.segment);
    BytesFile oldFile(old);
    StringSink sink;
    EXPECT_EQ(DecodeDelta(patch, 0, c.segment.size(), c.hasOld ? &oldFile : nullptr, c.expected, sink), c.result)
        << c.why;
    if (c.result == DecodeResult::kOk) {
      EXPECT_EQ(sink.out, old) << c.why;
    }
  }
}

// A patch made for one old file, met by another of the same size: the size check passes,
// the checksum must not.
TEST(HostilePatchFile, AValidPatchForAnotherFileOfTheSameSize) {
  const std::string a(4000, 'a'), b = std::string(3999, 'a') + "b";
  const testing::TreeSpec made = {{"game.exe", a}, {"data/level.dat", "level"}};
  const testing::TreeSpec next = {{"game.exe", a + "v2"}, {"data/level.dat", "level, revised"}};
  const std::string patch = testing::BuildPatchBytes(made, next);
  ASSERT_FALSE(patch.empty());
  ASSERT_EQ(ApplyTo(made, patch).status, Status::kOk) << "the patch applies to what it was made from";

  testing::TreeSpec other = made;
  other["game.exe"] = b;
  const Applied a1 = ApplyTo(other, patch);
  EXPECT_EQ(a1.status, Status::kOldFileMismatch);
  EXPECT_EQ(a1.difference, "");
}

// Records whose target is taken by a file or folder that the patch's removals do not clear
// (a folder removal names a file, a file removal a folder). Used to go wrong: the checks
// took any removal of the path as making room, the commit stopped at the target, and the
// journal left behind blocked every other patch. Now the plan refuses them.
TEST(HostilePatchFile, RemovalsOfTheWrongKindMakeNoRoom) {
  auto rec = [](RecordKind kind, const char* path) {
    PatchRecord r;
    r.kind = kind;
    r.path = path;
    if (kind == RecordKind::kAddFile) r.newSha = Sha256Of("", 0);  // an empty new file
    return r;
  };
  const struct {
    const char* why;
    testing::TreeSpec client;
    std::vector<PatchRecord> records;
  } cases[] = {
      {"a folder made where a file stands that a folder removal names",
       {{"ixo.exe", "the client"}},
       {rec(RecordKind::kMakeFolder, "ixo.exe"), rec(RecordKind::kRemoveFolder, "ixo.exe")}},
      {"a file written where a folder stands that a file removal names",
       {{"data/level.dat", "level"}},
       {rec(RecordKind::kAddFile, "data"), rec(RecordKind::kRemoveFile, "data")}},
  };
  for (const auto& c : cases) {
    const std::string patch = PatchOf(c.records);
    ASSERT_FALSE(patch.empty());
    const Applied a = ApplyTo(c.client, patch);
    EXPECT_EQ(a.status, Status::kCannotCreateFile) << c.why;
    EXPECT_EQ(a.difference, "") << c.why << ": the client (and its cache folder) must be left as they were";
  }
}

// A patch may add files into the patcher's "cache" folder, where apply also stages its
// files ("<record>.new") and keeps its journal. Used to go wrong: apply reported success,
// but the new file was gone, and a staged file taken for it gave another file the wrong
// content. Now such a patch is refused before the first change.
TEST(HostilePatchFile, FilesNamedLikeApplysOwnAreKept) {
  const struct {
    const char* name;
    const char* why;
  } cases[] = {
      {"cache/ixopatch.journal", "removed with apply's journal at the end of the commit"},
      {"cache/1.new", "record 0 is renamed over the staged file of record 1 (z.txt), which then gets its content"},
  };
  for (const auto& c : cases) {
    const testing::TreeSpec old = {{"tolm.dll", "marker"}, {"cache/", ""}, {"z.txt", "z, first edition"}};
    testing::TreeSpec next = {{"tolm.dll", "marker"}, {"cache/", ""}, {"z.txt", "z, second edition"}};
    next[c.name] = "a file of the new build";
    const std::string patch = testing::BuildPatchBytes(old, next);
    MemoryFileSystem fs;
    testing::LoadIntoMemory(&fs, "/c", old);
    fs.AddFile("/c/cache/IXO1022-1031.rtp", patch);
    testing::SilentProgress progress;
    const Status s = ApplyPatch(fs, ApplyOptions{"/c", "/c/cache/IXO1022-1031.rtp", "/c/cache"}, progress);
    next["cache/IXO1022-1031.rtp"] = patch;
    if (s == Status::kOk) {
      EXPECT_EQ(testing::TreeDifference(fs.Snapshot("/c"), next), "") << c.why;
    } else {
      next = old;
      next["cache/IXO1022-1031.rtp"] = patch;
      EXPECT_EQ(testing::TreeDifference(fs.Snapshot("/c"), next), "") << c.why << ": a refusal must leave the client";
    }
  }
}

}  // namespace
}  // namespace ixo::engine
