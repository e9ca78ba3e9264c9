// Diff two folders, apply the patch to a copy of the first, and require the second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "apply/patch_file.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

using testing::TreeSpec;

struct Outcome {
  Status build = Status::kOk;
  Status apply = Status::kOk;
  Status again = Status::kOk;  // the same patch applied a second time
  TreeSpec result;
  std::string error;
  BuildReport report;
};

// The patch from oldSpec to newSpec, applied to a client holding oldSpec, or `client`.
Outcome RoundTrip(const TreeSpec& oldSpec, const TreeSpec& newSpec, const DiffOptions& options = DiffOptions(),
                  const TreeSpec* client = nullptr) {
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "old", oldSpec);
  testing::WriteTree(dir.path() / "new", newSpec);
  testing::WriteTree(dir.path() / "client", client ? *client : oldSpec);
  Outcome o;
  o.build = BuildPatch(dir / "old", dir / "new", dir / "p.ixo", options, &o.report, &o.error);
  if (o.build != Status::kOk) return o;
  auto fs = MakeNativeFileSystem();
  ApplyOptions opt{dir / "client", dir / "p.ixo", dir / "client/.ixopatch-staging"};
  testing::SilentProgress progress;
  o.apply = ApplyPatch(*fs, opt, progress);
  o.error = progress.lastError;
  o.result = testing::ReadTree(dir.path() / "client");
  if (o.apply == Status::kOk) o.again = ApplyPatch(*fs, opt, progress);
  return o;
}

std::string Big(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  return testing::RandomBytes(rng, n);
}

struct Case {
  const char* why;
  TreeSpec oldSpec, newSpec;
};

TEST(EngineRoundTrip, FolderChanges) {
  const std::string a = Big(1, 40000), b = Big(2, 30000);
  std::string aEdited = a;
  aEdited.replace(1000, 50, "edited in the middle");
  aEdited += "appended";
  const Case cases[] = {
      {"a modified file", {{"f.bin", a}}, {{"f.bin", aEdited}}},
      {"an added file", {{"f.bin", a}}, {{"f.bin", a}, {"g.bin", b}}},
      {"a removed file", {{"f.bin", a}, {"g.bin", b}}, {{"f.bin", a}}},
      {"a renamed file", {{"f.bin", a}}, {{"renamed.bin", a}}},
      {"a file moved to another folder, and edited", {{"x/f.bin", a}}, {{"y/z/f.bin", aEdited}}},
      {"empty files appear, change and vanish", {{"e1", ""}, {"e2", "was"}}, {{"e2", ""}, {"e3", ""}}},
      {"an empty file becomes content", {{"e", ""}}, {{"e", b}}},
      {"empty folders added and removed", {{"gone/", ""}, {"keep/", ""}}, {{"keep/", ""}, {"new/deeper/", ""}}},
      {"nested folders with files", {{"a/b/c/f", a}}, {{"a/b/c/f", aEdited}, {"a/b/d/g", b}, {"a/h", "h"}}},
      {"a whole subtree removed", {{"a/b/c/f", a}, {"a/g", b}, {"k", "k"}}, {{"k", "k"}}},
      {"read-only set, cleared, and kept on a changed file",
       {{"ro1", "same"}, {"ro2", "[ro]same"}, {"ro3", "[ro]" + a}},
       {{"ro1", "[ro]same"}, {"ro2", "same"}, {"ro3", "[ro]" + aEdited}}},
      {"a file becomes a folder and a folder a file", {{"x", a}, {"y/inner", b}}, {{"x/inner", a}, {"y", b}}},
      {"a duplicate of an old file that stays", {{"f", a}}, {{"f", a}, {"copy/f2", a}}},
      {"names that need Windows case folding but keep their case", {{"Data/File.BIN", a}}, {{"Data/File.BIN", b}}},
      {"identical folders give an empty patch", {{"f", a}, {"d/", ""}}, {{"f", a}, {"d/", ""}}},
  };
  for (const Case& c : cases) {
    const Outcome o = RoundTrip(c.oldSpec, c.newSpec);
    ASSERT_EQ(o.build, Status::kOk) << c.why << ": " << o.error;
    EXPECT_EQ(o.apply, Status::kOk) << c.why << ": " << o.error;
    EXPECT_EQ(testing::TreeDifference(o.result, c.newSpec), "") << c.why;
    EXPECT_EQ(o.again, Status::kOk) << c.why << ": a second run must succeed and change nothing";
  }
}

// A folder of build N that is a file in build N+1 gives way only when the patch's removals
// empty it. Used to go wrong: anything else left in it (the player's own files) was found
// only in the commit, which stopped half done with the folder in place.
TEST(EngineRoundTrip, FolderBecomingAFileGivesWayOnlyWhenThePatchEmptiesIt) {
  const TreeSpec oldSpec = {{"y/inner", "inner"}, {"y/deeper/more", "more"}, {"k", "k"}};
  const TreeSpec newSpec = {{"y", "now a file"}, {"k", "k"}};
  const struct {
    const char* why;
    const char* extraPath;
    Status status;
  } cases[] = {
      {"only what build N had", nullptr, Status::kOk},
      {"a file of the player's", "y/mine.txt", Status::kCannotCreateFile},
      {"an empty folder of the player's", "y/saved/", Status::kCannotCreateFile},
      {"a file of the player's deeper down", "y/deeper/mine.txt", Status::kCannotCreateFile},
  };
  for (const auto& c : cases) {
    TreeSpec client = oldSpec;
    if (c.extraPath) client[c.extraPath] = c.extraPath[std::strlen(c.extraPath) - 1] == '/' ? "" : "the player's";
    const Outcome o = RoundTrip(oldSpec, newSpec, DiffOptions(), &client);
    ASSERT_EQ(o.build, Status::kOk) << c.why << ": " << o.error;
    EXPECT_EQ(o.apply, c.status) << c.why << ": " << o.error;
    EXPECT_EQ(testing::TreeDifference(o.result, c.status == Status::kOk ? newSpec : client), "") << c.why;
    if (c.status != Status::kOk) {
      EXPECT_NE(o.error.find("'y'"), std::string::npos) << c.why << ": " << o.error;
    }
  }
}

TEST(EngineRoundTrip, RenameDetection) {
  const std::string a = Big(3, 50000);
  std::string edited = a;
  edited.insert(20000, "a small insertion");
  // Exact copy: no payload at all; a renamed and edited file: a delta against the old name.
  Outcome o = RoundTrip({{"old/name.dat", a}}, {{"new/name.dat", edited}});
  ASSERT_EQ(o.apply, Status::kOk) << o.error;
  EXPECT_EQ(o.report.modified, 1u);
  EXPECT_LT(o.report.patchSize, 2000u) << "the moved file must be a delta, not stored again";
  o = RoundTrip({{"x.dat", a}}, {{"y.dat", a}});
  EXPECT_EQ(o.report.copied, 1u);
  EXPECT_LT(o.report.patchSize, 500u);
}

// An added file that no name ties to an old file is diffed against the old file that holds
// most of its content, which stays in place (the source is read, not moved); a file of
// its own content is stored.
TEST(EngineRoundTrip, AddedFilesTakeTheirSourceByContent) {
  const std::string lib = Big(11, 60000);
  std::string lib2 = lib;
  lib2.insert(30000, "a new function");
  const std::string other = Big(12, 40000);
  const std::string fresh = Big(13, 20000);
  const TreeSpec oldSpec = {{"bin/libgame.so.1", lib}, {"data/other.bin", other}};
  const TreeSpec newSpec = {{"bin/libgame.so.1", lib},
                            {"data/other.bin", other},
                            {"lib/libgame-2.0.so", lib2},
                            {"data/fresh.bin", fresh}};
  const Outcome o = RoundTrip(oldSpec, newSpec);
  ASSERT_EQ(o.apply, Status::kOk) << o.error;
  EXPECT_EQ(o.again, Status::kOk);
  EXPECT_EQ(testing::TreeDifference(o.result, newSpec), "");
  EXPECT_EQ(o.report.byContent, 1u);
  EXPECT_LT(o.report.patchSize, fresh.size() + 2000) << "the copied library must be a delta, not stored again";
}

TEST(EngineRoundTrip, SegmentedLargeFileWithInsertedRemovedAndMovedBlocks) {
  // With small thresholds this takes the same windowed path as a multi-GiB file.
  const std::string base = Big(4, 400000);
  std::string edited = base.substr(0, 50000) + Big(5, 3000) + base.substr(50000, 100000) +  // inserted block
                       base.substr(160000, 100000) +                                          // 10000 removed
                       base.substr(272000, 12000) + base.substr(260000, 12000) +              // two blocks swapped
                       base.substr(284000);
  const Outcome o = RoundTrip({{"huge.pak", base}}, {{"huge.pak", edited}}, testing::SegmentedOptions());
  ASSERT_EQ(o.build, Status::kOk) << o.error;
  ASSERT_EQ(o.apply, Status::kOk) << o.error;
  EXPECT_TRUE(o.result.at("huge.pak") == edited);
  EXPECT_LT(o.report.patchSize, 8000u) << "moved and shifted blocks must still be found within the window";
}

TEST(EngineRoundTrip, RefusesTreesWindowsCannotHold) {
  struct Bad {
    const char* why;
    TreeSpec oldSpec, newSpec;
    const char* named;  // the message must name this path
  };
  const Bad cases[] = {
      {"names differing only in case", {}, {{"Data/a.txt", "1"}, {"data/b.txt", "2"}}, "ata"},
      {"a case-only rename", {{"readme.txt", "1"}}, {{"README.txt", "1"}}, "README.txt"},
      {"reserved device name", {}, {{"sub/con", "x"}}, "con"},
      {"reserved device name with extension", {}, {{"LPT3.log", "x"}}, "LPT3.log"},
      {"trailing dot", {}, {{"name.", "x"}}, "name."},
      {"trailing blank", {}, {{"dir /f", "x"}}, "dir "},
      {"forbidden character", {}, {{"what?.txt", "x"}}, "what?.txt"},
      {"control character", {}, {{"tab\there", "x"}}, "tab"},
      {"backslash inside a name", {}, {{"a\\b", "x"}}, "a\\b"},
      {"names differing only in the case of a non-ASCII letter", {}, {{"\xC3\x84.txt", "1"}, {"\xC3\xA4.txt", "2"}},
       "\xC3\x84.txt"},
      {"Greek folders differing only in case", {}, {{"\xCE\xA3/a", "1"}, {"\xCF\x83/b", "2"}}, "\xCE\xA3"},
      {"a case-only rename of a Cyrillic name", {{"\xD1\x8F.txt", "1"}}, {{"\xD0\xAF.txt", "1"}}, "\xD0\xAF.txt"},
      {"a name that is not UTF-8 (Latin-1), shown escaped", {}, {{"caf\xE9.txt", "x"}}, "caf\\xE9.txt"},
      {"a folder name that is not UTF-8", {{"\xFF/x", "x"}}, {}, "\\xFF"},
  };
  for (const Bad& c : cases) {
    const Outcome o = RoundTrip(c.oldSpec, c.newSpec);
    EXPECT_EQ(o.build, Status::kBadTree) << c.why;
    EXPECT_NE(o.error.find(c.named), std::string::npos) << c.why << ": " << o.error;
  }
}

// Every refused name of a build is named in one run, not only the first; the contents of a
// refused folder are not listed again.
TEST(EngineRoundTrip, EveryRefusedNameIsListedInOneRun) {
  const TreeSpec newSpec = {{"aux.txt", "x"}, {"ok/fine.txt", "x"}, {"what?.txt", "x"},
                            {"con/a.txt", "x"}, {"con/b.txt", "x"}, {"Data/a", "1"},
                            {"data/b", "2"}};
  const Outcome o = RoundTrip({}, newSpec);
  EXPECT_EQ(o.build, Status::kBadTree);
  for (const char* named : {"aux.txt", "what?.txt", "con'", "differ only in case"}) {
    EXPECT_NE(o.error.find(named), std::string::npos) << named << ": " << o.error;
  }
  EXPECT_EQ(o.error.find("con/a.txt"), std::string::npos) << o.error;
  EXPECT_EQ(o.error.find("fine.txt"), std::string::npos) << o.error;
}

// Names that look alike but that Windows keeps apart (its upper-case table has no mapping
// between them) are two files: the builder takes them, and the patch brings each.
TEST(EngineRoundTrip, NamesWindowsKeepApartAreTwoFiles) {
  const TreeSpec oldSpec = {{"\xCF\x82.txt", "final sigma"},         // ς
                            {"\xC4\xB1/x.dat", "dotless i"},         // ı
                            {"\xE2\x84\xAA.dat", "Kelvin sign"},    // K
                            {"\xC3\x9F.txt", "sharp s"},             // ß
                            {"\xF0\x90\x90\x80.txt", "Deseret"}};  // 𐐀
  const TreeSpec newSpec = {{"\xCF\x82.txt", "final sigma"},      {"\xCF\x83.txt", "small sigma"},
                            {"\xC4\xB1/x.dat", "dotless i, edited"}, {"I/x.dat", "capital I"},
                            {"\xE2\x84\xAA.dat", "Kelvin sign"},    {"k.dat", "small k"},
                            {"SS.txt", "sharp s"},                    {"\xF0\x90\x90\xA8.txt", "Deseret"}};
  const Outcome o = RoundTrip(oldSpec, newSpec);
  ASSERT_EQ(o.build, Status::kOk) << o.error;
  EXPECT_EQ(o.apply, Status::kOk) << o.error;
  EXPECT_EQ(testing::TreeDifference(o.result, newSpec), "");
  EXPECT_EQ(o.report.copied, 2u) << "the sharp s and Deseret files are renames";
}

// Regression: on long runs of zeros the suffix search compared whole runs at every scan
// position and sorted prefixes of the target as equal to it; 8 MiB of zeros took minutes.
TEST(EngineRoundTrip, LongZeroRunsWithAnInsertion) {
  const std::string zeros(2 << 20, '\0');
  const std::string edited = zeros.substr(0, 700000) + "X" + zeros.substr(700000) + std::string(5000, '\0');
  const Outcome o = RoundTrip({{"pad.bin", zeros}}, {{"pad.bin", edited}});
  ASSERT_EQ(o.apply, Status::kOk) << o.error;
  EXPECT_TRUE(o.result.at("pad.bin") == edited);
  EXPECT_LT(o.report.patchSize, 1000u);
}

// Executables whose code moved are diffed in projected form and come back byte for byte,
// for each kind of image; the transform must pay for its side data, and a file that
// merely looks like an image (or did not change its code) keeps the plain diff.
TEST(EngineRoundTrip, ExecutablesThroughTheExecutableStage) {
  const auto [pe32Old, pe32New] = testing::MovedExecutable(ImageKind::kPe32);
  for (ImageKind kind : {ImageKind::kPe32, ImageKind::kPe64, ImageKind::kElf32, ImageKind::kElf64}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto [oldExe, newExe] = testing::MovedExecutable(kind);
    const TreeSpec oldSpec = {{"bin/game.exe", oldExe}, {"readme.txt", "one"}};
    const TreeSpec newSpec = {{"bin/game.exe", newExe}, {"readme.txt", "two"}};
    const Outcome o = RoundTrip(oldSpec, newSpec);
    ASSERT_EQ(o.apply, Status::kOk) << o.error;
    EXPECT_EQ(o.again, Status::kOk);
    EXPECT_EQ(testing::TreeDifference(o.result, newSpec), "");
    EXPECT_EQ(o.report.projected, 1u);
    DiffOptions plain;
    plain.exeStage = false;
    const Outcome p = RoundTrip(oldSpec, newSpec, plain);
    ASSERT_EQ(p.apply, Status::kOk) << p.error;
    EXPECT_EQ(p.report.projected, 0u);
    EXPECT_LT(o.report.patchSize, p.report.patchSize) << "the stage was taken where it does not pay";
  }
  const struct {
    const char* why;
    std::string oldBytes, newBytes;
  } declined[] = {
      {"the code did not move: only the data changed", pe32Old, pe32Old.substr(0, pe32Old.size() - 10) + "0123456789"},
      {"an image header on bytes of no code", pe32New.substr(0, 0x200) + Big(3, 30000),
       pe32New.substr(0, 0x200) + Big(4, 30000)},
  };
  for (const auto& c : declined) {
    const Outcome o = RoundTrip({{"a.exe", c.oldBytes}}, {{"a.exe", c.newBytes}});
    ASSERT_EQ(o.apply, Status::kOk) << c.why << ": " << o.error;
    EXPECT_TRUE(o.result.at("a.exe") == c.newBytes) << c.why;
    EXPECT_EQ(o.report.projected, 0u) << c.why;
  }
}

// An executable too large for one piece is aligned as a whole and its pieces diffed in
// projected form; the bytes still come back exactly, and the stage stays off when told.
TEST(EngineRoundTrip, ExecutablesDiffedInPiecesTakeTheStageToo) {
  for (ImageKind kind : {ImageKind::kPe32, ImageKind::kElf64}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto [oldExe, newExe] = testing::MovedExecutable(kind);
    const TreeSpec oldSpec = {{"bin/game.exe", oldExe}};
    const TreeSpec newSpec = {{"bin/game.exe", newExe}};
    // Windows of the old file around each piece, or the whole old file indexed once (in
    // parts).
    for (const uint64_t margin : {oldExe.size() / 8, oldExe.size()}) {
      SCOPED_TRACE(margin);
      DiffOptions pieces;
      pieces.wholeFileLimit = oldExe.size() / 4;
      pieces.segmentSize = oldExe.size() / 6;
      pieces.windowMargin = margin;
      pieces.indexPartSize = oldExe.size() / 5;
      pieces.blockSize = 8 << 10;
      const Outcome o = RoundTrip(oldSpec, newSpec, pieces);
      ASSERT_EQ(o.apply, Status::kOk) << o.error;
      EXPECT_EQ(o.again, Status::kOk);
      EXPECT_EQ(testing::TreeDifference(o.result, newSpec), "");
      EXPECT_EQ(o.report.projected, 1u);
      DiffOptions plain = pieces;
      plain.exeStage = false;
      const Outcome p = RoundTrip(oldSpec, newSpec, plain);
      ASSERT_EQ(p.apply, Status::kOk) << p.error;
      EXPECT_EQ(p.report.projected, 0u);
      EXPECT_LT(o.report.patchSize, p.report.patchSize);
      DiffOptions tooLarge = pieces;
      tooLarge.exeWholeLimit = newExe.size() - 1;
      EXPECT_EQ(RoundTrip(oldSpec, newSpec, tooLarge).report.projected, 0u);
    }
  }
}

// A file diffed in pieces whose old file fits one window matches each piece against all
// of it: halves that swapped places cost next to nothing, where windows around the same
// relative position cannot see them.
TEST(EngineRoundTrip, PiecesOfAFileThatFitsOneWindowMatchAnywhereInIt) {
  const std::string a = Big(21, 40000), b = Big(22, 40000);
  const TreeSpec oldSpec = {{"data.pak", a + b}};
  const TreeSpec newSpec = {{"data.pak", b + a + "tail"}};
  DiffOptions whole;
  whole.wholeFileLimit = 32 << 10;
  whole.segmentSize = 16 << 10;
  whole.windowMargin = 32 << 10;  // one window: 80 KiB, the old file
  DiffOptions windows = whole;
  windows.windowMargin = 4 << 10;
  const Outcome w = RoundTrip(oldSpec, newSpec, whole);
  ASSERT_EQ(w.apply, Status::kOk) << w.error;
  EXPECT_EQ(testing::TreeDifference(w.result, newSpec), "");
  EXPECT_LT(w.report.patchSize, 2000u);
  // Indexed in parts whose seams fall inside both halves: the same.
  DiffOptions parts = whole;
  parts.indexPartSize = 15000;
  const Outcome s = RoundTrip(oldSpec, newSpec, parts);
  ASSERT_EQ(s.apply, Status::kOk) << s.error;
  EXPECT_EQ(testing::TreeDifference(s.result, newSpec), "");
  EXPECT_EQ(s.report.patchSize, w.report.patchSize);
  // Pieces shorter than the segments, their seams away from the halves' seam: still small.
  DiffOptions shorter = whole;
  shorter.wholeOldPieceSize = 7000;
  const Outcome p = RoundTrip(oldSpec, newSpec, shorter);
  ASSERT_EQ(p.apply, Status::kOk) << p.error;
  EXPECT_EQ(testing::TreeDifference(p.result, newSpec), "");
  EXPECT_LT(p.report.patchSize, 2000u);
  const Outcome n = RoundTrip(oldSpec, newSpec, windows);
  ASSERT_EQ(n.apply, Status::kOk) << n.error;
  EXPECT_EQ(testing::TreeDifference(n.result, newSpec), "");
  EXPECT_GT(n.report.patchSize, 20000u);
}

// The old file of a file diffed in pieces is indexed sparsely. Its long matches are all
// found: with scattered edits and an insertion, the patch comes out about as small as with
// every string indexed, in windows and indexed whole.
TEST(EngineRoundTrip, PiecesIndexedSparselyStillFindTheirLongMatches) {
  std::mt19937 rng(5);
  const std::string old = testing::RandomBytes(rng, 300000);
  std::string now = old;
  for (size_t at = 1000; at < now.size(); at += 3000) now[at] ^= 0x5a;
  now.insert(150000, testing::RandomBytes(rng, 500));
  const TreeSpec oldSpec = {{"data.pak", old}};
  const TreeSpec newSpec = {{"data.pak", now}};
  for (const uint64_t margin : {uint64_t{16} << 10, uint64_t{512} << 10}) {
    SCOPED_TRACE(margin);
    DiffOptions sparse = testing::SegmentedOptions();
    sparse.windowMargin = margin;
    sparse.pieceSampleBits = 4;
    DiffOptions every = sparse;
    every.pieceSampleBits = 0;
    const Outcome s = RoundTrip(oldSpec, newSpec, sparse);
    const Outcome e = RoundTrip(oldSpec, newSpec, every);
    ASSERT_EQ(s.apply, Status::kOk) << s.error;
    ASSERT_EQ(e.apply, Status::kOk) << e.error;
    EXPECT_EQ(testing::TreeDifference(s.result, newSpec), "");
    EXPECT_LT(e.report.patchSize, 2000u);
    EXPECT_LE(s.report.patchSize, e.report.patchSize * 21 / 20);
  }
}

// The patch from dir/old to dir/new, built on one thread and on two: the same bytes.
void ExpectTheSameBytesOnOneAndTwoThreads(const testing::TempDir& dir, const DiffOptions& options,
                                          BuildReport* report) {
  std::string bytes[2];
  for (const unsigned threads : {1u, 2u}) {
    DiffOptions o = options;
    o.threads = threads;
    const std::string out = dir / ("p" + std::to_string(threads));
    std::string error;
    ASSERT_EQ(BuildPatch(dir / "old", dir / "new", out, o, report, &error), Status::kOk) << error;
    bytes[threads - 1] = testing::ReadAll(out);
  }
  EXPECT_EQ(bytes[0], bytes[1]);
}

TEST(EngineRoundTrip, SameFoldersGiveTheSameBytesWhateverTheThreads) {
  testing::TempDir dir;
  const auto [oldExe, newExe] = testing::MovedExecutable(ImageKind::kPe32);
  testing::WriteTree(dir.path() / "old",
                     {{"a", Big(6, 90000)}, {"b", Big(7, 20000)}, {"c/d", Big(8, 5000)}, {"e.exe", oldExe},
                      {"f", Big(10, 40000)}});
  testing::WriteTree(dir.path() / "new", {{"a", Big(6, 95000)},
                                          {"b2", Big(7, 21000)},
                                          {"c/d", Big(9, 5000)},
                                          {"e.exe", newExe},
                                          {"f", Big(10, 40000) + Big(11, 30000)}});
  BuildReport report;
  ExpectTheSameBytesOnOneAndTwoThreads(dir, testing::SegmentedOptions(), &report);
  EXPECT_EQ(report.projected, 1u);
}

// A patch of one block whose new bytes are mostly one file's: its extra stream is coded in
// two parts, on one thread or two, and the patch is the same either way and applies.
TEST(EngineRoundTrip, OneBlockOfMostlyNewBytesIsCodedInPartsAndApplies) {
  std::mt19937 rng(21);
  std::string text;
  while (text.size() < (3u << 19)) text += "line " + std::to_string(rng() % 5000) + " of the new file\n";
  const TreeSpec oldSpec = {{"a", Big(6, 90000)}, {"b", Big(7, 20000)}};
  const TreeSpec newSpec = {{"a", Big(6, 95000)}, {"b", Big(7, 20000)}, {"c.txt", text}};
  const Outcome o = RoundTrip(oldSpec, newSpec);
  ASSERT_EQ(o.build, Status::kOk) << o.error;
  ASSERT_EQ(o.apply, Status::kOk) << o.error;
  EXPECT_EQ(testing::TreeDifference(o.result, newSpec), "");
  EXPECT_LT(o.report.patchSize, text.size() / 4);
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "old", oldSpec);
  testing::WriteTree(dir.path() / "new", newSpec);
  BuildReport report;
  ExpectTheSameBytesOnOneAndTwoThreads(dir, DiffOptions(), &report);
}

TEST(EngineRoundTrip, TheHeaderRecordsTheBuilds) {
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "old", {{"a", "one"}});
  testing::WriteTree(dir.path() / "new", {{"a", "two"}});
  DiffOptions options;
  options.oldBuild = 1022;
  options.newBuild = 1031;
  BuildReport report;
  std::string error;
  ASSERT_EQ(BuildPatch(dir / "old", dir / "new", dir / "p", options, &report, &error), Status::kOk) << error;
  auto fs = MakeNativeFileSystem();
  OpenedPatch patch;
  ASSERT_EQ(OpenPatch(*fs, dir / "p", &patch, &error), Status::kOk) << error;
  EXPECT_EQ(patch.header.oldBuild, 1022u);
  EXPECT_EQ(patch.header.newBuild, 1031u);
}

TEST(EngineRoundTrip, SeededRandomFolders) {
  // IXO_SEED replays a failure.
  const unsigned firstSeed = std::getenv("IXO_SEED") ? static_cast<unsigned>(std::stoul(std::getenv("IXO_SEED")))
                                                     : std::random_device{}();
  for (unsigned k = 0; k < 12; ++k) {
    const unsigned seed = firstSeed + k;
    std::mt19937 rng(seed);
    TreeSpec oldSpec, newSpec;
    const char* const dirs[] = {"", "a/", "a/b/", "c/"};
    for (int i = 0; i < 8; ++i) {
      const std::string path = std::string(dirs[rng() % 4]) + "f" + std::to_string(i);
      oldSpec[path] = testing::RandomBytes(rng, rng() % 3 == 0 ? 0 : rng() % 20000);
    }
    for (const auto& [path, content] : oldSpec) {
      switch (rng() % 5) {
        case 0: break;  // removed
        case 1: newSpec[path] = content; break;
        case 2: {  // edited: a few splices
          std::string s = content;
          for (int e = 0; e < 3; ++e) {
            const size_t at = s.empty() ? 0 : rng() % s.size();
            s.erase(at, std::min<size_t>(rng() % 100, s.size() - at));
            s.insert(at, testing::RandomBytes(rng, rng() % 100));
          }
          newSpec[path] = s;
          break;
        }
        case 3: newSpec["moved/" + path] = content; break;
        default: newSpec[path] = "[ro]" + content; break;
      }
    }
    newSpec["added" + std::to_string(rng() % 100)] = testing::RandomBytes(rng, rng() % 5000);
    const DiffOptions options = (seed % 2) ? testing::SegmentedOptions() : DiffOptions();
    const Outcome o = RoundTrip(oldSpec, newSpec, options);
    ASSERT_EQ(o.build, Status::kOk) << "seed " << seed << ": " << o.error;
    ASSERT_EQ(o.apply, Status::kOk) << "seed " << seed << ": " << o.error;
    ASSERT_EQ(testing::TreeDifference(o.result, newSpec), "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace ixo::engine
