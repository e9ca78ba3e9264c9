// Damaged patches: every one ends in a clean error with the client untouched, never in a
// crash, a hang or a half-written file.
#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "format/patch_format.h"

namespace ixo::engine {
namespace {

// Shared fixture for damaged patches: SetUp builds one valid patch from build N to N+1, and each
// check damages a copy of it, applies the copy to a fresh in-memory client and compares the client
// with build N.
class CorruptPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = testing::BuildPatchBytes(testing::FixtureOld(), testing::FixtureNew());
    // A fatal failure here stops the test body from running. Passing it also means the size minus
    // kDigestSize exceeds kHeaderSize, so the modulo in the bit-flip loop below never divides by
    // zero.
    ASSERT_GT(good_.size(), kHeaderSize + kDigestSize);
  }
  // Applies `patch` to a fresh copy of build N.
  Status Apply(const std::string& patch, std::map<std::string, std::string>* client, std::string* error = nullptr) {
    // Each call uses a new file system, so no run sees staging files or a journal left by an
    // earlier case.
    MemoryFileSystem fs;
    testing::LoadIntoMemory(&fs, "/c", testing::FixtureOld());
    fs.AddFile("/p.ixo", patch);
    testing::SilentProgress progress;
    // The client is at /c, the patch at /p.ixo and staging at /c/cache, the same layout for every
    // case.
    const Status s = ApplyPatch(fs, ApplyOptions{"/c", "/p.ixo", "/c/cache"}, progress);
    *client = fs.Snapshot("/c");
    // The progress sink's last error is copied only when the caller passes a string for it.
    if (error) *error = progress.lastError;
    return s;
  }
  // Loads build N exactly as Apply does, so a client that a failed run left alone compares equal
  // to this snapshot.
  std::map<std::string, std::string> Untouched() {
    MemoryFileSystem fs;
    testing::LoadIntoMemory(&fs, "/c", testing::FixtureOld());
    return fs.Snapshot("/c");
  }
  // Replaces the trailing digest so that damage reaches the parser and the decoders.
  static std::string Resealed(std::string patch) {
    // Hashes everything but the trailing kDigestSize bytes and writes the result over them. The
    // patch must be at least kDigestSize long.
    const Digest d = Sha256Of(patch.data(), patch.size() - kDigestSize);
    patch.replace(patch.size() - kDigestSize, kDigestSize, reinterpret_cast<const char*>(d.data()), d.size());
    return patch;
  }

  std::string good_;
};

// Every proper prefix is tried, from the empty string to one byte short; n never reaches
// good_.size(), so the intact patch is never applied here.
TEST_F(CorruptPatch, EveryTruncationIsAnInvalidPatch) {
  const auto untouched = Untouched();
  for (size_t n = 0; n < good_.size(); ++n) {
    std::map<std::string, std::string> client;
    // ASSERT stops at the first bad length, and that length is printed with the failure.
    ASSERT_EQ(Apply(good_.substr(0, n), &client), Status::kInvalidPatch) << "truncated to " << n;
    ASSERT_EQ(testing::TreeDifference(client, untouched), "") << "truncated to " << n;
  }
}

TEST_F(CorruptPatch, RandomByteFlipsFailTheDigest) {
  const auto untouched = Untouched();
  // The seed is drawn fresh on each run and printed with every failure, so a failing flip can be
  // replayed by hard-coding it.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int i = 0; i < 300; ++i) {
    std::string bad = good_;
    // The position may fall anywhere, including header and digest. The mask is 1 to 255 and never
    // 0, so the chosen byte always changes: for example, rng() % 255 == 0 gives mask 1.
    bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    std::map<std::string, std::string> client;
    ASSERT_EQ(Apply(bad, &client), Status::kInvalidPatch) << "seed " << seed << " flip " << i;
    ASSERT_EQ(testing::TreeDifference(client, untouched), "") << "seed " << seed << " flip " << i;
  }
}

TEST_F(CorruptPatch, DamageBehindAValidDigestIsCaughtByTheChecks) {
  // A patch damaged before its digest was computed: only the bounds and checksum checks
  // stand between it and the client. Any outcome but a crash or a mixed client is fine.
  const auto untouched = Untouched();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  int rejected = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string bad = good_;
    // One to three single-bit flips, each in a byte before the digest. Two flips can hit the same
    // bit and cancel out, which leaves the good patch; that run then succeeds and is simply not
    // counted.
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) bad[rng() % (bad.size() - kDigestSize)] ^= static_cast<char>(1 << (rng() % 8));
    std::map<std::string, std::string> client;
    std::string error;
    const Status s = Apply(Resealed(bad), &client, &error);
    // Only rejected runs are held to build N. A run that applies despite the damage is accepted.
    if (s != Status::kOk) {
      ++rejected;
      ASSERT_EQ(testing::TreeDifference(client, untouched), "")
          << "seed " << seed << " case " << i << " status " << static_cast<int>(s) << ": " << error;
    }
  }
  // At least 1000 of the 1500 cases must be refused, so a decoder that let nearly everything
  // through would still fail this test.
  EXPECT_GT(rejected, 1000) << "seed " << seed;
}

TEST_F(CorruptPatch, KnownBadDirectories) {
  // Records that pass the digest but must never be followed.
  struct Case {
    const char* why;
    PatchRecord record;
  };
  // Builds a record with only kind, path and source set; size, flags and fingerprints keep their
  // defaults.
  auto rec = [](RecordKind kind, const std::string& path, const std::string& source = "") {
    PatchRecord r;
    r.kind = kind;
    r.path = path;
    r.source = source;
    return r;
  };
  PatchRecord outside = rec(RecordKind::kAddFile, "..\\escape.txt");
  PatchRecord absolute = rec(RecordKind::kAddFile, "\\root.txt");
  PatchRecord drive = rec(RecordKind::kAddFile, "C:\\x.txt");
  PatchRecord badSource = rec(RecordKind::kCopyFile, "x.txt", "..\\..\\etc\\passwd");
  PatchRecord dataWithoutBlocks = rec(RecordKind::kAddFile, "x.txt");
  // A size of 5 means the record carries data. The header in this loop sets no blockCount, so no
  // payload block exists for that data.
  dataWithoutBlocks.newSize = 5;
  PatchRecord copyFromNowhere = rec(RecordKind::kCopyFile, "x.txt");
  PatchRecord latin1 = rec(RecordKind::kAddFile, "caf\xE9.txt");
  PatchRecord latin1Source = rec(RecordKind::kCopyFile, "x.txt", "d\xE9j\xE0.txt");
  PatchRecord unknownFlag = rec(RecordKind::kAddFile, "x.txt");
  // A flag bit the decoder does not define; unknown bits must be refused rather than ignored.
  unknownFlag.flags = 0x80;
  PatchRecord transform = rec(RecordKind::kDeltaFile, "x.exe");
  transform.flags = kFlagTransform;
  PatchRecord folderFlag = rec(RecordKind::kMakeFolder, "x");
  folderFlag.flags = kFlagNewReadOnly;
  const Case cases[] = {
      {"a path that climbs out of the client", outside},
      {"a rooted path", absolute},
      {"a drive path", drive},
      {"a source outside the client", badSource},
      {"a record with data and no payload block for it", dataWithoutBlocks},
      {"a copy with no source", copyFromNowhere},
      {"an unknown flag", unknownFlag},
      {"a transform, reserved and not yet defined", transform},
      {"a read-only folder", folderFlag},
      {"a name that is not UTF-8", latin1},
      {"a source name that is not UTF-8", latin1Source},
  };
  for (const Case& c : cases) {
    // Encodes with the default format version, the same one DecodeDirectory sees through the
    // default header.
    const std::string dir = EncodeDirectory({c.record});
    PatchHeader h;
    h.recordCount = 1;
    // recordCount and directorySize match the encoded bytes, so only the record's content can
    // cause the refusal.
    h.directorySize = static_cast<uint32_t>(dir.size());
    std::string why;
    EXPECT_FALSE(DecodeDirectory(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), h, &why)) << c.why;
  }
  // Directories as bytes: the one shortest form of each record, nothing left over.
  const struct {
    const char* why;
    std::string bytes;
    uint32_t records;
  } raw[] = {
      {"a path sharing more with the previous path than it has", std::string("\x07\x00\x00\x01" "a\x07\x00\x02\x01" "b", 10), 2},
      {"a path sharing less with the previous path than it could", std::string("\x07\x00\x00\x02" "ab\x07\x00\x00\x02" "ac", 12), 2},
      {"a suffix length in a longer form than needed", std::string("\x07\x00\x00\x81\x00" "a", 6), 1},
      {"a delta naming its own path as its source", std::string("\x03\x02\x00\x01" "a\x01" "a\x01" "12345678\x01" "12345678", 25), 1},
      {"a record cut short", std::string("\x02\x00\x00\x01" "a\x01" "123", 9), 1},
      // A delta's new size is the old size plus a zigzag difference: 3 is -2, 2 is +1.
      {"a delta whose new size falls below zero", std::string("\x03\x00\x00\x01" "a\x01" "1234\x03" "5678", 15), 1},
      {"a delta whose new size passes 2^62",
       std::string("\x03\x00\x00\x01" "a\x80\x80\x80\x80\x80\x80\x80\x80\x40" "1234\x02" "5678", 23), 1},
      {"a delta whose old size passes 2^62",
       std::string("\x03\x00\x00\x01" "a\x81\x80\x80\x80\x80\x80\x80\x80\x40" "1234\x03" "5678", 23), 1},
      {"a byte after the last record", std::string("\x07\x00\x00\x01" "a\x00", 6), 1},
  };
  // These hand-made directories set no directorySize, unlike the encoded cases above.
  for (const auto& c : raw) {
    PatchHeader h;
    h.version = 6;  // the deltas above carry an old fingerprint
    h.recordCount = c.records;
    h.blockCount = 1;  // enough for a record with data: the fault must be the one named
    std::string why;
    EXPECT_FALSE(DecodeDirectory(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), h, &why))
        << c.why;
    // The reason must not mention payload blocks, which confirms that the refusal comes from the
    // fault the case names and not from the block check.
    EXPECT_EQ(why.find("payload blocks"), std::string::npos) << c.why << ": " << why;
  }
  // Format 6 sizes and fingerprints read back as written, and formats 4 and 5 keep theirs.
  // Format 7 drops a delta's old fingerprint (its source is confirmed through the new file).
  for (uint32_t version : {4u, 5u, 6u, 7u}) {
    // The pairs cover growth, shrinkage and an unchanged size, plus 2^62 on either side with the
    // other side at 0.
    for (const auto& [oldSize, newSize] : {std::pair<uint64_t, uint64_t>{1000, 1070}, {1070, 3}, {5, 5},
                                           {uint64_t{1} << 62, 0}, {0, uint64_t{1} << 62}}) {
      PatchRecord d;
      d.kind = RecordKind::kDeltaFile;
      d.path = d.source = "a.dat";
      d.oldSize = oldSize;
      d.newSize = newSize;
      // The fingerprint width depends on the format version, so the expected prints are built at
      // the width the decoder will read.
      d.oldPrint = FingerprintOf(Sha256Of("old", 3), FingerprintWidth(version));
      d.newPrint = FingerprintOf(Sha256Of("new", 3), FingerprintWidth(version));
      PatchHeader h;
      h.version = version;
      h.recordCount = 1;
      // One block only when the record has new data; with a new size of 0, a block would be
      // surplus.
      h.blockCount = newSize > 0 ? 1 : 0;
      const std::string dir = EncodeDirectory({d}, version);
      std::string why;
      const auto back = DecodeDirectory(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), h, &why);
      ASSERT_TRUE(back) << version << ": " << why;
      EXPECT_EQ((*back)[0].oldSize, oldSize) << version;
      EXPECT_EQ((*back)[0].newSize, newSize) << version;
      // In format 7 the old fingerprint reads back as a default value and oldPrinted is false;
      // earlier formats return what was written.
      EXPECT_EQ((*back)[0].oldPrint, version >= 7 ? Fingerprint{} : d.oldPrint) << version;
      EXPECT_EQ((*back)[0].oldPrinted, version < 7) << version;
      EXPECT_EQ((*back)[0].newPrint, d.newPrint) << version;
      if (version == 7) {
        // For the same record, format 7's directory is exactly 4 bytes shorter than format 6's.
        EXPECT_EQ(dir.size() + 4, EncodeDirectory({d}, 6).size());
      }
    }
  }
  {
    // A well-formed two-record directory, as a control: it shows that the hand-built framing is
    // itself accepted, so the raw refusals above come from their faults.
    const std::string ok("\x07\x00\x00\x02" "ab\x07\x00\x01\x01" "c", 11);
    PatchHeader h;
    h.recordCount = 2;
    std::string why;
    EXPECT_TRUE(DecodeDirectory(reinterpret_cast<const unsigned char*>(ok.data()), ok.size(), h, &why)) << why;
  }
  // Pairs of records that cannot both hold; a removal may name what another record writes.
  const struct {
    const char* why;
    PatchRecord first, second;
    bool valid;
  } pairs[] = {
      {"the same path written twice, differing only in case (one file on Windows)",
       rec(RecordKind::kAddFile, "Data\\A.txt"), rec(RecordKind::kAddFile, "data\\a.TXT"), false},
      {"the same path written twice, differing only in the case of a non-ASCII letter",
       rec(RecordKind::kAddFile, "\xC3\x84.txt"), rec(RecordKind::kAddFile, "\xC3\xA4.txt"), false},
      {"a Greek folder made where a file with the other case is written", rec(RecordKind::kMakeFolder, "\xCE\xA3"),
       rec(RecordKind::kAddFile, "\xCF\x83"), false},
      {"final and small sigma: two names on Windows", rec(RecordKind::kAddFile, "\xCF\x82.txt"),
       rec(RecordKind::kAddFile, "\xCF\x83.txt"), true},
      {"a file written inside a path that becomes a file", rec(RecordKind::kAddFile, "music"),
       rec(RecordKind::kAddFile, "Music\\a.ogg"), false},
      {"a folder made deep inside a path that becomes a file", rec(RecordKind::kMakeFolder, "music\\x\\y"),
       rec(RecordKind::kCopyFile, "music", "old.ogg"), false},
      {"a removal inside a path that becomes a file (a folder turned into a file)",
       rec(RecordKind::kRemoveFile, "music\\a.ogg"), rec(RecordKind::kAddFile, "music"), true},
      {"a file inside a folder made by the patch", rec(RecordKind::kMakeFolder, "music"),
       rec(RecordKind::kAddFile, "music\\a.ogg"), true},
  };
  // Each case is encoded as a two-record directory in the given order. Both directions are
  // checked: a pair marked valid must decode, and the others must be refused.
  for (const auto& c : pairs) {
    const std::string dir = EncodeDirectory({c.first, c.second});
    PatchHeader h;
    h.recordCount = 2;
    h.directorySize = static_cast<uint32_t>(dir.size());
    std::string why;
    EXPECT_EQ(DecodeDirectory(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), h, &why).has_value(),
              c.valid)
        << c.why << ": " << why;
  }
}

}  // namespace
}  // namespace ixo::engine

namespace ixo::engine {
namespace {

// Alternative groups that break a shape rule, and lists of old builds that cannot hold:
// each is an invalid patch, whatever apply would have made of it.
TEST(CorruptPatchGroups, MalformedGroupsAndBuildListsAreRefused) {
  // Every way targets game.exe and is flagged as an alternative unless told otherwise. An add
  // carries no source, and a delta's old fingerprint is taken from the SHA-256 of its source
  // string.
  auto way = [](RecordKind kind, const std::string& source, uint8_t flags = kFlagAlternative, uint64_t newSize = 0) {
    PatchRecord r;
    r.kind = kind;
    r.path = "game.exe";
    r.flags = flags;
    r.newSize = newSize;
    if (kind != RecordKind::kAddFile) r.source = source;
    if (kind == RecordKind::kDeltaFile) r.oldPrint = FingerprintOf(Sha256Of(source.data(), source.size()));
    return r;
  };
  using K = RecordKind;
  // A repair way is an alternative that also carries kFlagRepair.
  const uint8_t alt = kFlagAlternative, repair = kFlagAlternative | kFlagRepair;
  PatchRecord removal;
  removal.kind = K::kRemoveFile;
  removal.path = "game.exe";
  // A removal carrying the alternative flag, which a group must not contain.
  removal.flags = alt;
  const struct {
    const char* why;
    std::vector<PatchRecord> records;
    uint32_t version;
    size_t otherBuilds;
    bool valid;
  } cases[] = {
      {"two ways from two old contents", {way(K::kDeltaFile, "game.exe"), way(K::kCopyFile, "old.exe")}, 5, 1, true},
      {"a lone repair copy", {way(K::kAddFile, "", repair)}, 5, 0, true},
      {"a way from another content, then the whole file", {way(K::kDeltaFile, "a"), way(K::kAddFile, "", repair)}, 5, 1,
       true},
      {"the whole file before another way", {way(K::kAddFile, ""), way(K::kDeltaFile, "a")}, 5, 1, false},
      {"ways that make files of different sizes", {way(K::kDeltaFile, "a"), way(K::kCopyFile, "b", alt, 1)}, 5, 1,
       false},
      {"ways that disagree on read-only", {way(K::kDeltaFile, "a"), way(K::kCopyFile, "b", alt | kFlagNewReadOnly)}, 5, 1,
       false},
      {"one source content named twice", {way(K::kCopyFile, "b"), way(K::kCopyFile, "B")}, 5, 1, false},
      {"a group of one that is no repair", {way(K::kDeltaFile, "a")}, 5, 1, false},
      {"a repair flag on a delta", {way(K::kDeltaFile, "a"), way(K::kDeltaFile, "b", repair)}, 5, 1, false},
      {"a repair flag outside a group", {way(K::kAddFile, "", kFlagRepair)}, 5, 0, false},
      {"a removal in a group", {way(K::kDeltaFile, "a"), removal}, 5, 1, false},
      {"more ways than old builds and the whole file",
       {way(K::kDeltaFile, "a"), way(K::kDeltaFile, "b"), way(K::kAddFile, "")}, 5, 0, false},
      {"the same, with a second old build listed",
       {way(K::kDeltaFile, "a"), way(K::kDeltaFile, "b"), way(K::kAddFile, "")}, 5, 1, true},
      {"a group, then a plain record for the same target",
       {way(K::kDeltaFile, "a"), way(K::kCopyFile, "b"), way(K::kAddFile, "", 0)}, 5, 1, false},
      {"a group in a format 4 patch", {way(K::kDeltaFile, "a"), way(K::kCopyFile, "b")}, 4, 0, false},
  };
  for (const auto& c : cases) {
    const std::string dir = EncodeDirectory(c.records, c.version);
    PatchHeader h;
    h.version = c.version;
    h.recordCount = static_cast<uint32_t>(c.records.size());
    // Only the number of entries differs between cases; each entry has the same value.
    h.otherOldBuilds.assign(c.otherBuilds, 1031);
    std::string why;
    const bool parsed = DecodeDirectory(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), h, &why).has_value();
    EXPECT_EQ(parsed, c.valid) << c.why << ": " << why;
    // A refused group must also give a non-empty reason.
    if (!c.valid) {
      EXPECT_FALSE(why.empty()) << c.why;
    }
  }

  const struct {
    const char* why;
    std::string bytes;
    bool valid;
  } lists[] = {
      {"no other build", std::string(1, '\0'), true},
      {"two other builds", "\x02\x87\x08\x90\x08", true},
      {"a count with nothing behind it", "\x01", false},
      {"the header's build again", "\x01\xfe\x07", false},
      {"one build twice", "\x02\x87\x08\x87\x08", false},
      {"a build above 2^31 - 1", "\x01\x80\x80\x80\x80\x08", false},
      {"a count in a longer form than needed", std::string("\x81\x00", 2), false},
      {"256 builds", "\x80\x02", false},
      {"nothing at all", "", false},
  };
  for (const auto& c : lists) {
    PatchHeader h;
    // The header's own build, so the list that repeats it can be recognised as a duplicate.
    h.oldBuild = 1022;  // 0xfe 0x07
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // DecodeDirectoryPrelude returns how many bytes the build list used, or nothing when the list
    // is refused.
    const std::optional<size_t> used = DecodeDirectoryPrelude(p, c.bytes.size(), &h);
    EXPECT_EQ(used.has_value(), c.valid) << c.why;
    if (used) {
      // A valid list must use up exactly the bytes given, with none left over.
      EXPECT_EQ(*used, c.bytes.size()) << c.why;
    }
  }
}

}  // namespace
}  // namespace ixo::engine
