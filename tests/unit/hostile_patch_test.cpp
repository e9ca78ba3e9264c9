// Hostile patch files: headers cut short or claiming huge sizes, payload blocks and delta
// pieces that lie about their streams or reach outside their old file, transforms that
// cannot be undone, and a valid patch met by the wrong old file. Each row is a clean error with the client untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "apply/coded_stream.h"
#include "apply/stream_decoder.h"
#include "engine_test_support.h"
#include "exe/address_map.h"
#include "format/delta_format.h"
#include "format/patch_format.h"
#include "diff/stream_encoder.h"

namespace ixo::engine {
namespace {

using testing::BytesFile;
using testing::StringSink;

std::string Resealed(std::string patch) {
  const Digest d = Sha256Of(patch.data(), patch.size() - kDigestSize);
  patch.replace(patch.size() - kDigestSize, kDigestSize, reinterpret_cast<const char*>(d.data()), d.size());
  return patch;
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

// Apply holds every record in memory: a header that promises more than it may is refused
// even when its directory could hold them.
TEST(HostilePatchHeader, MoreRecordsThanApplyKeepsAreRefused) {
  PatchHeader h;
  h.directoryRawSize = kMaxDirectorySize;
  h.recordCount = kMaxRecords;
  const std::string atLimit = EncodeHeader(h);
  EXPECT_TRUE(DecodeHeader(reinterpret_cast<const unsigned char*>(atLimit.data()), atLimit.size()));
  h.recordCount = kMaxRecords + 1;
  const std::string over = EncodeHeader(h);
  EXPECT_FALSE(DecodeHeader(reinterpret_cast<const unsigned char*>(over.data()), over.size()));
}

// Offsets of the header's fields (docs/patch_format.md).
constexpr size_t kRecordCountAt = 16, kDirectorySizeAt = 20, kRawSizeAt = 24, kBlockCountAt = 28, kPayloadSizeAt = 32;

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
      {"decoded directory one byte longer", kRawSizeAt, 4, 1, 0},
      {"decoded directory one byte shorter", kRawSizeAt, 4, -1, 0},
      {"decoded directory of 4 GiB", kRawSizeAt, 4, 0, 0xFFFFFFFFu},
      {"decoded directory at the size limit", kRawSizeAt, 4, 0, kMaxDirectorySize},
      {"one block more than the payload holds", kBlockCountAt, 4, 1, 0},
      {"one block fewer", kBlockCountAt, 4, -1, 0},
      {"2^32-1 blocks", kBlockCountAt, 4, 0, 0xFFFFFFFFu},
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

std::string Varints(const std::vector<uint64_t>& values) {
  std::string s;
  for (uint64_t v : values) PutVarint(&s, v);
  return s;
}

// One block of one piece (delta_format.h) built by hand: the piece's length and start,
// then its instructions, runs, non-zero add bytes and extra bytes.
std::string Piece(uint64_t newLength, uint64_t oldStart, const std::vector<uint64_t>& control,
                  const std::vector<uint64_t>& runs, const std::string& bytes, const std::string& extra) {
  RawStreams raw;
  raw.control = Varints({newLength, oldStart}) + Varints(control);
  raw.runs = Varints(runs);
  raw.bytes = bytes;
  raw.extra = extra;
  return testing::BlockOf(1, raw);
}

// A block from its parts as stored: the piece count, then each stream's coded bytes.
std::string RawBlock(uint64_t pieces, const std::vector<std::string>& streams) {
  std::string out = Varints({pieces});
  for (const std::string& s : streams) PutVarint(&out, s.size());
  for (const std::string& s : streams) out += s;
  return out;
}

// Decodes `payload` (one block unless said) as the data of one record of `expected` bytes.
DecodeResult DecodeOne(const std::string& payload, InputFile* old, uint64_t expected, std::string* out,
                       uint64_t blocks = 1, uint64_t aheadFrom = UINT64_MAX) {
  BytesFile patch(payload);
  StringSink sink;
  PayloadReader reader(patch, 0, payload.size(), blocks, aheadFrom);
  DecodeResult r = reader.Next(old, expected, &sink);
  if (r == DecodeResult::kOk) r = reader.Finish();
  *out = sink.out;
  return r;
}

// Every instruction that would read outside the old file, or produce more or less than
// the file needs, is refused before a byte of it is read.
TEST(HostileDelta, ReachingOutsideTheOldFileIsCorrupt) {
  const std::string old = "0123456789";
  const uint64_t back6 = ZigZag(-6), far = ZigZag(int64_t{1} << 40), huge = ~uint64_t{0};
  const struct {
    const char* why;
    std::string block;
    uint64_t expected;
    bool hasOld;
    DecodeResult result;
  } cases[] = {
      {"the whole old file, added to zeros", Piece(10, 0, {10, 0, 0}, {10, 0}, "", ""), 10, true, DecodeResult::kOk},
      {"an add one byte past the old file", Piece(11, 0, {11, 0, 0}, {11, 0}, "", ""), 11, true, DecodeResult::kCorrupt},
      {"a start behind the old file", Piece(1, 11, {1, 0, 0}, {1, 0}, "", ""), 1, true, DecodeResult::kCorrupt},
      {"a start at 2^64-1", Piece(1, huge, {1, 0, 0}, {1, 0}, "", ""), 1, true, DecodeResult::kCorrupt},
      {"a seek before the old file's start", Piece(10, 0, {5, 0, back6, 5, 0, 0}, {10, 0}, "", ""), 10, true,
       DecodeResult::kCorrupt},
      {"a seek 1 TiB forward, then an add", Piece(10, 0, {5, 0, far, 5, 0, 0}, {10, 0}, "", ""), 10, true,
       DecodeResult::kCorrupt},
      {"a copy longer than the extra stream", Piece(5, 0, {0, 5, 0}, {}, "", "abc"), 5, true, DecodeResult::kCorrupt},
      {"an add longer than the add stream", Piece(10, 0, {10, 0, 0}, {4, 0}, "", ""), 10, true,
       DecodeResult::kCorrupt},
      {"lengths whose sum wraps to zero", Piece(5, 0, {1, huge, 0}, {1, 0}, "", ""), 5, true, DecodeResult::kCorrupt},
      {"an instruction that makes no progress", Piece(5, 0, {0, 0, 0}, {}, "", ""), 5, true, DecodeResult::kCorrupt},
      {"a piece longer than the file", Piece(10, 0, {10, 0, 0}, {10, 0}, "", ""), 5, true, DecodeResult::kCorrupt},
      {"a piece shorter than the file, and no block left", Piece(5, 0, {5, 0, 0}, {5, 0}, "", ""), 10, true,
       DecodeResult::kCorrupt},
      {"a piece of length zero", Piece(0, 0, {}, {}, "", ""), 1, true, DecodeResult::kCorrupt},
      {"an add in a new file, which has no old bytes", Piece(1, 0, {1, 0, 0}, {1, 0}, "", ""), 1, false,
       DecodeResult::kCorrupt},
      {"extra bytes left unused", Piece(3, 0, {0, 3, 0}, {}, "", "abcd"), 3, true, DecodeResult::kCorrupt},
      {"a run pair of two zeros", Piece(1, 0, {1, 0, 0}, {0, 0, 1, 0}, "", ""), 1, true, DecodeResult::kCorrupt},
      {"add runs left unused", Piece(1, 0, {1, 0, 0}, {1, 0, 3, 0}, "", ""), 1, true, DecodeResult::kCorrupt},
  };
  for (const auto& c : cases) {
    BytesFile oldFile(old);
    std::string out;
    EXPECT_EQ(DecodeOne(c.block, c.hasOld ? &oldFile : nullptr, c.expected, &out), c.result) << c.why;
    if (c.result == DecodeResult::kOk) {
      EXPECT_EQ(out, old) << c.why;
    }
  }
}

// Blocks whose framing lies: piece counts, stream sizes, coders and dictionaries. Each is
// refused before a claimed size is allocated or read, whether the LZMA2 streams are decoded
// on the reading thread or ahead by a worker.
TEST(HostileDelta, BlocksThatLieAboutTheirStreams) {
  const std::string control = std::string(1, '\0') + Varints({3, 0, 0, 3, 0});  // stored: 3 bytes from extra
  const std::string stored = std::string(1, '\0');                            // an empty stored stream
  const std::string extra = std::string(1, '\0') + "abc";
  // 4000 bytes of extra, coded with LZMA2.
  const std::string longControl = std::string(1, '\0') + Varints({4000, 0, 0, 4000, 0});
  std::string coded;
  ASSERT_TRUE(EncodeStream(std::string(4000, 'x'), kMaxDictionary[3], 6, &coded));
  ASSERT_EQ(coded[0], static_cast<char>(Coder::kLzma2));
  const std::string lzma = RawBlock(1, {longControl, stored, stored, coded});
  const std::string good = RawBlock(1, {control, stored, stored, extra});
  const struct {
    const char* why;
    std::string payload;
    uint64_t expected, blocks;
    DecodeResult result;
  } cases[] = {
      {"a well-formed block of stored streams", good, 3, 1, DecodeResult::kOk},
      {"a well-formed block of LZMA2 streams", lzma, 4000, 1, DecodeResult::kOk},
      {"no block where the header promised one", "", 3, 1, DecodeResult::kCorrupt},
      {"one block fewer than the header says", good, 3, 2, DecodeResult::kCorrupt},
      {"a block that claims no pieces", RawBlock(0, {control, stored, stored, extra}), 3, 1, DecodeResult::kCorrupt},
      {"a block that claims two pieces and has one", RawBlock(2, {control, stored, stored, extra}), 3, 1,
       DecodeResult::kCorrupt},
      {"a stream size past the payload", Varints({1, 1u << 30, 1, 1, 4}) + control + stored + stored + extra, 3, 1,
       DecodeResult::kCorrupt},
      {"a stream size of 2^64-1", Varints({1, ~uint64_t{0}, 1, 1, 4}) + control + stored + stored + extra, 3, 1,
       DecodeResult::kCorrupt},
      {"a header cut short", Varints({1, 6, 1}), 3, 1, DecodeResult::kCorrupt},
      {"an empty stream with no coder byte", RawBlock(1, {control, "", stored, extra}), 3, 1, DecodeResult::kCorrupt},
      {"an unknown coder", RawBlock(1, {control, stored, stored, std::string(1, '\x07') + "abc"}), 3, 1,
       DecodeResult::kCorrupt},
      {"an LZMA2 dictionary of 4 GiB", RawBlock(1, {control, stored, stored, std::string("\x01\x28\x00", 3)}), 3, 1,
       DecodeResult::kCorrupt},
      {"an LZMA2 dictionary one step over the extra stream's cap",
       RawBlock(1, {control, stored, stored, std::string("\x01\x17\x00", 3)}), 3, 1, DecodeResult::kCorrupt},
      {"an LZMA2 stream without its end mark", RawBlock(1, {longControl, stored, stored, coded.substr(0, coded.size() - 1)}),
       4000, 1, DecodeResult::kCorrupt},
      {"an LZMA2 stream cut in half", RawBlock(1, {longControl, stored, stored, coded.substr(0, coded.size() / 2)}), 4000,
       1, DecodeResult::kCorrupt},
      {"an LZMA2 stream with no data at all", RawBlock(1, {control, stored, stored, std::string(1, '\x01')}), 3, 1,
       DecodeResult::kCorrupt},
      {"a stored extra stream with a byte too many", RawBlock(1, {control, stored, stored, extra + "d"}), 3, 1,
       DecodeResult::kCorrupt},
      {"bytes after the last block", good + "x", 3, 1, DecodeResult::kCorrupt},
  };
  for (const uint64_t aheadFrom : {UINT64_MAX, uint64_t{0}}) {
    for (const auto& c : cases) {
      std::string out;
      EXPECT_EQ(DecodeOne(c.payload, nullptr, c.expected, &out, c.blocks, aheadFrom), c.result)
          << c.why << (aheadFrom == 0 ? ", decoded ahead" : "");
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

// The content digest holds every new file's full SHA-256: a file whose fingerprint matches
// but whose content the digest does not confirm stops the run before the first change,
// whether it was just written or found in place.
TEST(HostilePatchFile, NewFilesTheContentDigestDoesNotConfirm) {
  const std::string content = "abc";
  const Digest right = Sha256Of(content.data(), content.size()), wrong = Sha256Of("abd", 3);
  PatchRecord add;
  add.kind = RecordKind::kAddFile;
  add.path = "new.txt";
  add.newSize = content.size();
  add.newPrint = FingerprintOf(right);
  RawStreams raw;
  raw.control = Varints({3, 0, 0, 3, 0});
  raw.extra = content;
  const std::string block = testing::BlockOf(1, raw);
  const struct {
    const char* why;
    testing::TreeSpec client;
  } cases[] = {
      {"the file is written", {{"old.txt", "old"}}},
      {"the file is already in place: nothing to do, and no success either", {{"new.txt", content}}},
  };
  ASSERT_EQ(ApplyTo({{"old.txt", "old"}}, testing::PatchOf({add}, block, 1, {right})).status, Status::kOk);
  for (const auto& c : cases) {
    const Applied a = ApplyTo(c.client, testing::PatchOf({add}, block, 1, {wrong}));
    EXPECT_EQ(a.status, Status::kInvalidPatch) << c.why;
    EXPECT_EQ(a.difference, "") << c.why;
  }
}

// The records of a patch as they are once decoded, behind the list of other old builds.
std::string RawDirectoryOf(const std::string& patch) {
  const std::optional<PatchHeader> h = DecodeHeader(reinterpret_cast<const unsigned char*>(patch.data()), patch.size());
  if (!h) return {};
  testing::BytesFile file(patch);
  CodedStream stream(file, kHeaderSize, h->directorySize, kMaxDirectoryDictionary);
  std::string raw(h->directoryRawSize, '\0');
  if (stream.Init() != DecodeResult::kOk || stream.Read(raw.data(), raw.size()) != DecodeResult::kOk) return {};
  PatchHeader copy = *h;
  const std::optional<size_t> prelude =
      DecodeDirectoryPrelude(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), &copy);
  if (!prelude) return {};
  return raw.substr(*prelude);
}

// The patch with `records` (`recordCount` records, no other old builds) for its directory;
// header and digest fit.
std::string WithDirectory(const std::string& patch, const std::string& records, uint32_t recordCount) {
  const std::string raw = EncodeDirectoryPrelude({}) + records;
  PatchHeader h = *DecodeHeader(reinterpret_cast<const unsigned char*>(patch.data()), patch.size());
  const std::string payload = patch.substr(kHeaderSize + h.directorySize, h.payloadSize);
  std::string coded;
  EncodeStream(raw, kMaxDirectoryDictionary, 6, &coded);
  h.recordCount = recordCount;
  h.directorySize = static_cast<uint32_t>(coded.size());
  h.directoryRawSize = static_cast<uint32_t>(raw.size());
  return Resealed(EncodeHeader(h) + coded + payload + std::string(kDigestSize, '\0'));
}

// A record diffed through the executable stage whose transform is unknown, cut short,
// does not fit its files, sits on a record that cannot carry it, or undoes the projection
// wrongly: each is an invalid patch, found before the client changes.
TEST(HostilePatchFile, TransformsThatCannotBeUndone) {
  const auto [oldExe, newExe] = testing::MovedExecutable(ImageKind::kPe32);
  const testing::TreeSpec client = {{"game.exe", oldExe}};
  const std::string patch = testing::BuildPatchBytes(client, {{"game.exe", newExe}});
  ASSERT_EQ(ApplyTo(client, patch).status, Status::kOk);
  const std::string raw = RawDirectoryOf(patch);
  const PatchHeader header = *DecodeHeader(reinterpret_cast<const unsigned char*>(patch.data()), patch.size());
  std::string why;
  const std::vector<PatchRecord> records =
      *DecodeDirectory(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), header, &why);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].transform, TransformKind::kExeProjection) << "the pair must take the stage";
  ASSERT_EQ(EncodeDirectory(records), raw);

  auto edited = [&](auto edit) {
    std::vector<PatchRecord> r = records;
    edit(r[0]);
    return WithDirectory(patch, EncodeDirectory(r), 1);
  };
  auto alignment = [&](std::vector<AlignedRange> ranges) { return EncodeAlignment(*AddressMap::Make(ranges), 0); };
  PatchRecord attributes;
  attributes.kind = RecordKind::kSetAttributes;
  attributes.path = "z.txt";
  attributes.newSize = 1;
  std::string onAttributes = EncodeDirectory({records[0], attributes});
  onAttributes[raw.size() + 1] |= kFlagTransform;
  const uint32_t newSize = static_cast<uint32_t>(newExe.size());

  const struct {
    const char* why;
    std::string patch;
    Status status = Status::kInvalidPatch;
  } cases[] = {
      {"transform kind 2 is unknown", edited([](PatchRecord& r) { r.transform = static_cast<TransformKind>(2); })},
      {"the side data runs past the directory", WithDirectory(patch, raw.substr(0, raw.size() - 3), 1)},
      {"the side data is longer than its limit",
       edited([](PatchRecord& r) { r.transformData.assign(kMaxTransformData + 1, '\0'); })},
      {"the side data has a byte behind the alignment", edited([](PatchRecord& r) { r.transformData += '\0'; })},
      {"a range runs past the new file",
       edited([&](PatchRecord& r) { r.transformData = alignment({{newSize - 16, 0, 32}}); })},
      {"the bit on a record with no delta", WithDirectory(patch, onAttributes, 2)},
      // The source is confirmed only through the file it makes, and the patch's digest
      // vouches for the rest: a wrong file is taken for a wrong source.
      {"a valid alignment, but not the one the payload was made with: the file comes out wrong",
       edited([&](PatchRecord& r) { r.transformData = alignment({}); }), Status::kOldFileMismatch},
  };
  for (const auto& c : cases) {
    const Applied a = ApplyTo(client, c.patch);
    EXPECT_EQ(a.status, c.status) << c.why;
    EXPECT_EQ(a.difference, "") << c.why;
  }
}

// A patch of the previous format (a 40-byte header, version 3) is named as such.
TEST(HostilePatchFile, AnOlderFormatIsAnUnsupportedVersion) {
  std::string v3 = std::string(kPatchMagic, 8) + std::string("\x03\0\0\0", 4) + std::string(28 + 32, '\0');
  MemoryFileSystem fs;
  testing::LoadIntoMemory(&fs, "/c", {{"a.txt", "a"}});
  fs.AddFile("/p.ixo", v3);
  testing::SilentProgress progress;
  EXPECT_EQ(ApplyPatch(fs, ApplyOptions{"/c", "/p.ixo", "/c/cache"}, progress), Status::kInvalidPatch);
  EXPECT_NE(progress.lastError.find("unsupported version"), std::string::npos) << progress.lastError;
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
    if (kind == RecordKind::kAddFile) r.newPrint = FingerprintOf(Sha256Of("", 0));  // an empty new file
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
    const std::string patch = testing::PatchOf(c.records, "", 0, {Sha256Of("", 0)});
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
