// The archive of a signed patcher: found in front of the certificate table that the PE
// header points to, and assembly that lets signing put that table right behind the trailer.
#include "archive_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_order.h"
#include "synthetic_pe.h"

namespace ixo {
namespace {

using Bytes = std::vector<unsigned char>;

using test::kSecurityDirectory;
using test::MinimalPe;

const std::vector<ArchiveBlob> kEntries = {{"versionInfoFile.txt", {'1', '0', '2', '2', '\n', '1', '0', '3', '1', '\n'}},
                                           {"IXO1022-1031.rtp", Bytes(1001, 0xEE)}};

// A patcher laid out as the pack command writes it: the directory at
// SignableDirectoryOffset, or right at the next 64 KiB when `forSigning` is off.
Bytes Assemble(bool forSigning) {
  std::vector<ArchiveWriterEntry> entries;
  uint64_t archiveSize = kArchiveTrailerSize;
  for (const ArchiveBlob& b : kEntries) {
    entries.push_back({b.name, b.data.size()});
    archiveSize += b.data.size();
  }
  const Bytes directory = BuildArchiveDirectory(entries);
  archiveSize += directory.size();
  const uint64_t at = forSigning ? SignableDirectoryOffset(0x400, archiveSize, kDefaultDirectoryAlignment)
                                 : ArchiveDirectoryOffset(0x400, kDefaultDirectoryAlignment);
  Bytes file = MinimalPe(0x400);
  file.resize(at, 0);
  file.insert(file.end(), directory.begin(), directory.end());
  for (const ArchiveBlob& b : kEntries) file.insert(file.end(), b.data.begin(), b.data.end());
  const Bytes trailer = BuildArchiveTrailer(static_cast<uint32_t>(at));
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

// What a signing tool does: zero fill up to a multiple of 8, then the table, recorded in
// the security directory.
Bytes Sign(Bytes file, size_t tableSize = 1464) {
  file.resize((file.size() + 7) / 8 * 8, 0);
  StoreLE32(&file[kSecurityDirectory], static_cast<uint32_t>(file.size()));
  StoreLE32(&file[kSecurityDirectory + 4], static_cast<uint32_t>(tableSize));
  Bytes table(tableSize, 0x30);
  StoreLE32(table.data(), static_cast<uint32_t>(tableSize));
  file.insert(file.end(), table.begin(), table.end());
  return file;
}

std::optional<ArchiveDirectory> ReadPatcher(const Bytes& file) {
  MemorySource source(file.data(), file.size());
  return ReadArchiveDirectory(source, FindArchiveEnd(source, file.size()));
}

void ExpectEntriesWhole(const Bytes& file) {
  const std::optional<ArchiveDirectory> dir = ReadPatcher(file);
  ASSERT_TRUE(dir) << "no archive found";
  ASSERT_EQ(dir->entries.size(), kEntries.size());
  for (size_t i = 0; i < kEntries.size(); ++i) {
    const ArchiveEntryInfo& e = dir->entries[i];
    EXPECT_EQ(e.name, kEntries[i].name);
    ASSERT_TRUE(e.dataInFile);
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(e.offset), file.begin() + static_cast<long>(e.offset + e.size)),
              kEntries[i].data);
  }
}

TEST(ArchiveEnd, SignedOrNotTheArchiveIsFound) {
  struct Case {
    const char* why;
    Bytes file;
  };
  const Case cases[] = {
      {"unsigned: the trailer ends the file", Assemble(true)},
      {"signed after assembly for signing: the table right behind the trailer", Sign(Assemble(true))},
      {"signed after an older assembly: zero fill between the trailer and the table", Sign(Assemble(false))},
      {"a table of 8 bytes only", Sign(Assemble(true), 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ExpectEntriesWhole(c.file);
  }
}

TEST(ArchiveEnd, AssemblyForSigningNeedsNoFill) {
  const Bytes file = Assemble(true);
  EXPECT_EQ(file.size() % 8, 0u);
  MemorySource source(file.data(), file.size());
  const std::optional<ArchiveDirectory> dir = ReadArchiveDirectory(source, file.size());
  ASSERT_TRUE(dir);
  const Bytes signedFile = Sign(file);
  EXPECT_EQ(LoadLE32(&signedFile[kSecurityDirectory]), file.size()) << "the table must start right at the trailer's end";
}

TEST(ArchiveEnd, SignableOffsetMakesEveryLengthAMultipleOfEight) {
  for (uint64_t image : {uint64_t{0}, uint64_t{1}, uint64_t{0x10000}, uint64_t{288257}}) {
    for (uint32_t alignment : {1u, 8u, 0x10000u}) {
      for (uint64_t archive = 16; archive < 40; ++archive) {
        const uint64_t plain = ArchiveDirectoryOffset(image, alignment);
        const uint64_t at = SignableDirectoryOffset(image, archive, alignment);
        EXPECT_EQ((at + archive) % 8, 0u) << image << " " << alignment << " " << archive;
        EXPECT_GE(at, plain);
        EXPECT_LT(at - plain, 8u) << "more fill than needed";
      }
    }
  }
}

// A table that does not end the file, a directory pointing outside it, fill that is not
// zero: no archive is made up from the bytes in front of a table, and none is lost to one
// the header merely claims.
TEST(ArchiveEnd, DamagedOrMisplacedTablesGiveNoWrongArchive) {
  const Bytes good = Sign(Assemble(false));  // 7 bytes of zero fill as signing tools write it
  const uint64_t table = LoadLE32(&good[kSecurityDirectory]);
  struct Case {
    const char* why;
    Bytes file;
    bool archive;
  };
  std::vector<Case> cases;
  {
    Bytes f = good;
    f.push_back(0);
    cases.push_back({"bytes appended behind the table: the trailer is not at the end", f, false});
  }
  {
    Bytes f = good;
    StoreLE32(&f[kSecurityDirectory + 4], static_cast<uint32_t>(f.size() - table + 1));
    cases.push_back({"a table said to reach past the end: not a PE image, the end is the file's end", f, false});
  }
  {
    Bytes f = good;
    f[table - 1] = 1;
    cases.push_back({"a non-zero byte in the fill", f, false});
  }
  {
    Bytes f = Assemble(true);
    StoreLE32(&f[kSecurityDirectory], 0x200);
    StoreLE32(&f[kSecurityDirectory + 4], 16);
    cases.push_back({"a table inside the image: the trailer at the very end still counts", f, true});
  }
  {
    Bytes f = Sign(Assemble(true));
    f[0] = 'X';
    cases.push_back({"no PE image: the certificate table is not looked for", f, false});
  }
  {
    Bytes f = MinimalPe(0x400);
    StoreLE32(&f[kSecurityDirectory], 8);
    StoreLE32(&f[kSecurityDirectory + 4], 0x400 - 8);
    cases.push_back({"a table at offset 8: nothing in front of it can hold a trailer", f, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ReadPatcher(c.file).has_value(), c.archive);
  }
}

}  // namespace
}  // namespace ixo
