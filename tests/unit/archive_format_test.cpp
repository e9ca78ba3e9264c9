#include "archive_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"

namespace ixo {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Filled(size_t n, unsigned char c) { return Bytes(n, c); }

std::optional<ArchiveDirectory> Read(const Bytes& file) {
  MemorySource source(file.data(), file.size());
  return ReadArchiveDirectory(source, file.size());
}

// The patcher as delivered: an image padded to 0x10000, then three entries.
Bytes DeliveredPatcher() {
  return AssembleArchive(Filled(40000, 0x90), {{"versionInfoFile.txt", {'1', '0', '2', '2', '\r', '\n', '1', '0', '3', '1', '\r', '\n'}},
                                               {"patchw32.dll", Filled(202240, 0xDD)},
                                               {"IXO1022-1031.rtp", Filled(1311719, 0xEE)}});
}

TEST(ArchiveFormat, DeliveredLayout) {
  const Bytes file = DeliveredPatcher();
  const std::optional<ArchiveDirectory> dir = Read(file);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->directoryOffset, 0x10000u);
  EXPECT_EQ(dir->dataStart, 0x10000u + 78);
  ASSERT_EQ(dir->entries.size(), 3u);
  const struct {
    const char* name;
    uint32_t size;
    uint64_t offset;
  } expected[] = {{"versionInfoFile.txt", 12, 0x1004E}, {"patchw32.dll", 202240, 0x1005A}, {"IXO1022-1031.rtp", 1311719, 0x4165A}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dir->entries[i].name, expected[i].name);
    EXPECT_EQ(dir->entries[i].nameLength, std::strlen(expected[i].name));
    EXPECT_EQ(dir->entries[i].size, expected[i].size);
    EXPECT_EQ(dir->entries[i].offset, expected[i].offset);
    EXPECT_TRUE(dir->entries[i].dataInFile);
  }
  EXPECT_EQ(dir->trailerOffset, 0x4165Au + 1311719);
  EXPECT_EQ(file.size(), dir->trailerOffset + 16);

  // The engine's view begins at the granularity multiple below it, 90 bytes before it.
  const EntryView view = PlaceEntryView(dir->entries[1].offset, dir->entries[1].size, 65536);
  EXPECT_EQ(view.viewOffset, 0x10000u);
  EXPECT_EQ(view.delta, 90u);
  EXPECT_EQ(view.viewSize, 202240u + 90);
}

TEST(ArchiveFormat, LookupFoldsOnlyAsciiLetters) {
  const Bytes file = AssembleArchive({}, {{"versionInfoFile.txt", {1}},
                                          {"dup", {2, 2}},
                                          {"DUP", {3}},
                                          {"caf\xC9", {4}},
                                          {"empty", {}}});
  const std::optional<ArchiveDirectory> dir = Read(file);
  ASSERT_TRUE(dir);
  const struct {
    const char* name;
    int index;
    const char* why;
  } cases[] = {
      {"VERSIONINFOFILE.TXT", 0, "A-Z fold to a-z"},
      {"Dup", 1, "the first of two matching names wins"},
      {"caf\xE9", -1, "bytes of 128 and above do not fold"},
      {"caf\xC9", 3, "the exact high byte matches"},
      {"empty", 4, "an entry of size 0 is found"},
      {"versionInfoFile.tx", -1, "a prefix is no match"},
      {"versionInfoFile.txt2", -1, "a longer name is no match"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindArchiveEntry(*dir, c.name), c.index) << c.why;
  // Offsets count every entry before, duplicates included.
  EXPECT_EQ(dir->entries[2].offset, dir->dataStart + 3);
  EXPECT_EQ(dir->entries[4].size, 0u);
  EXPECT_TRUE(dir->entries[4].dataInFile);
}

TEST(ArchiveFormat, EmptyDirectoryOpens) {
  const std::optional<ArchiveDirectory> dir = Read(AssembleArchive(Filled(10, 1), {}));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->entries.empty());
  EXPECT_EQ(FindArchiveEntry(*dir, "x"), -1);
}

// Damage applied to a small well-formed archive (image of 8 bytes, directory at 8).
struct Malformed {
  const char* why;
  void (*damage)(Bytes& file);
  bool opens;  // false: no archive at all
};

void SetWord(Bytes& f, size_t at, uint32_t v) { StoreLE32(&f[at], v); }

TEST(ArchiveFormat, MalformedArchivesNeverReadOutOfBounds) {
  // Layout: image [0,8) | count @8 | rec0 size @12, len @16, "abc\0" @20 | data "xyz" @24 | trailer @27.
  const Bytes good = AssembleArchive(Filled(8, 0x4D), {{"abc", {'x', 'y', 'z'}}}, 1);
  ASSERT_EQ(good.size(), 27u + 16);
  const Malformed cases[] = {
      {"well-formed", [](Bytes&) {}, true},
      {"no trailer at all: a plain program", [](Bytes& f) { f.resize(f.size() - 16); }, false},
      {"magic without its NUL", [](Bytes& f) { f.back() = '!'; }, false},
      {"magic misspelt", [](Bytes& f) { f[f.size() - 12] = 'z'; }, false},
      {"shorter than the trailer", [](Bytes& f) { f.erase(f.begin(), f.end() - 15); }, false},
      {"directory offset past the end", [](Bytes& f) { SetWord(f, f.size() - 16, 0xFFFFFFF0u); }, false},
      {"directory offset wrapping 32 bits once the count is read",
       [](Bytes& f) { SetWord(f, f.size() - 16, 0xFFFFFFFDu); }, false},
      {"directory offset at the trailer", [](Bytes& f) { SetWord(f, f.size() - 16, static_cast<uint32_t>(f.size() - 16)); }, false},
      {"huge entry count", [](Bytes& f) { SetWord(f, 8, 0xFFFFFFFFu); }, false},
      {"entry count whose records would wrap 32 bits (9 x count = 2^32 + 5)",
       [](Bytes& f) { SetWord(f, 8, 0x1C71C71Du); }, false},
      {"entry count one too many", [](Bytes& f) { SetWord(f, 8, 2); }, false},
      {"huge name length", [](Bytes& f) { SetWord(f, 16, 0xFFFFFFFFu); }, false},
      {"name length past the trailer", [](Bytes& f) { SetWord(f, 16, 20); }, false},
      {"name without its NUL", [](Bytes& f) { f[23] = 'd'; }, false},
      {"entry size past the end", [](Bytes& f) { SetWord(f, 12, 0xFFFFFFFFu); }, true},
      {"entry size wrapping 32 bits", [](Bytes& f) { SetWord(f, 12, 0xFFFFFFFEu); }, true},
  };
  for (const Malformed& c : cases) {
    Bytes file = good;
    c.damage(file);
    const std::optional<ArchiveDirectory> dir = Read(file);
    EXPECT_EQ(dir.has_value(), c.opens) << c.why;
    if (dir && dir->entries.size() == 1) {
      const ArchiveEntryInfo& e = dir->entries[0];
      // Data reported as present always lies before the trailer.
      if (e.dataInFile) {
        EXPECT_LE(e.offset + e.size, dir->trailerOffset) << c.why;
      }
      if (std::string(c.why).find("entry size") != std::string::npos) {
        EXPECT_FALSE(e.dataInFile) << c.why;
      }
    }
  }
}

// Used to be a risk: offsets summed in 32 bits put the entry behind a 4 GiB one back
// inside the file, where its "data" would be read from the directory.
TEST(ArchiveFormat, EntryOffsetsPastFourGiBDoNotWrapIntoTheFile) {
  Bytes file = AssembleArchive({}, {{"big", {'x', 'y', 'z'}}, {"next", {'u', 'v', 'w'}}}, 1);
  SetWord(file, 4, 0xFFFFFFFEu);  // the first record's size
  const std::optional<ArchiveDirectory> dir = Read(file);
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->entries.size(), 2u);
  EXPECT_EQ(dir->entries[1].offset, dir->dataStart + 0xFFFFFFFEu);
  EXPECT_FALSE(dir->entries[0].dataInFile);
  EXPECT_FALSE(dir->entries[1].dataInFile);
}

TEST(ArchiveFormat, EveryTruncationIsRefusedOrSound) {
  const Bytes good = DeliveredPatcher();
  // Cutting the file anywhere loses the trailer: a cut file holds no archive unless the
  // cut leaves something that happens to end in the magic, which this layout never does.
  for (size_t cut : {size_t{0}, size_t{15}, size_t{16}, size_t{0x10000}, size_t{0x10000 + 40}, good.size() - 1}) {
    Bytes file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(Read(file)) << "cut at " << cut;
  }
}

TEST(ArchiveFormat, DirectoryWithEntriesCutShortIsRefused) {
  // The trailer is intact but points at a directory whose records run into it.
  Bytes file = AssembleArchive({}, {{"a", {}}, {"b", {}}}, 1);
  // Drop the second record's name bytes ("b\0") but keep the trailer.
  file.erase(file.begin() + 4 + 10 + 8, file.begin() + 4 + 10 + 8 + 2);
  SetWord(file, file.size() - 16, 0);
  EXPECT_FALSE(Read(file));
}

TEST(ArchiveEntryName, RefusesNamesWithAFolderPart) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"patchw32.dll", true}, {"IXO1022-1031.rtp", true}, {"", false}, {".", false}, {"..", false},
               {"a\\b", false},        {"a/b", false},           {"C:x", false}, {"x\ty", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidEntryName(c.name), c.ok) << c.name;
  EXPECT_FALSE(IsValidEntryName(std::string(201, 'a')));
}

TEST(ArchiveWriter, DirectoryOffsetAlignment) {
  EXPECT_EQ(ArchiveDirectoryOffset(0, 65536), 0u);
  EXPECT_EQ(ArchiveDirectoryOffset(1, 65536), 65536u);
  EXPECT_EQ(ArchiveDirectoryOffset(65536, 65536), 65536u);
  EXPECT_EQ(ArchiveDirectoryOffset(288256, 65536), 327680u);
  EXPECT_EQ(ArchiveDirectoryOffset(12345, 1), 12345u);
}

}  // namespace
}  // namespace ixo
