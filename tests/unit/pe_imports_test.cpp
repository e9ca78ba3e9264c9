// The libraries a PE image imports, as the patcher's import check reads them: every name in
// table order, and nothing (never a partial list) from a damaged table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe_image.h"
#include "synthetic_pe.h"

namespace ixo {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kSectionRva = 0x1000;
constexpr uint32_t kSectionRaw = 0x200;

// An image importing `names`: descriptors at the section's start, the names behind them.
Bytes ImportingImage(const std::vector<std::string>& names) {
  Bytes pe = test::MinimalPe(0x400);
  test::AddSection(pe, kSectionRva, kSectionRaw, 0x200);
  StoreLE32(&pe[test::kDataDirectories + 8], kSectionRva);
  uint32_t nameAt = 0x100;
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t descriptor = kSectionRaw + 20 * i;
    StoreLE32(&pe[descriptor], kSectionRva + 0x1F0);       // lookup table (not read)
    StoreLE32(&pe[descriptor + 12], kSectionRva + nameAt);  // the name
    StoreLE32(&pe[descriptor + 16], kSectionRva + 0x1F0);  // address table (not read)
    for (size_t k = 0; k < names[i].size(); ++k) pe[kSectionRaw + nameAt + k] = static_cast<unsigned char>(names[i][k]);
    nameAt += static_cast<uint32_t>(names[i].size()) + 1;
  }
  return pe;
}

std::vector<std::string> Imports(const Bytes& pe) {
  MemorySource source(pe.data(), pe.size());
  const std::optional<PeImage> image = ReadPeImage(source, pe.size());
  if (!image) return {"(no image)"};
  return ReadPeImportNames(source, pe.size(), *image);
}

TEST(PeImports, EveryNameInTableOrder) {
  const std::vector<std::string> names = {"KERNEL32.dll", "USER32.dll", "comctl32.dll"};
  EXPECT_EQ(Imports(ImportingImage(names)), names);
  EXPECT_EQ(Imports(ImportingImage({})), std::vector<std::string>{});
}

TEST(PeImports, DamagedTableGivesNoNamesAtAll) {
  struct Case {
    const char* why;
    void (*damage)(Bytes& pe);
  };
  const Case cases[] = {
      {"a name outside every section", [](Bytes& pe) { StoreLE32(&pe[kSectionRaw + 20 + 12], 0x9000); }},
      {"a name without its NUL up to the file's end",
       [](Bytes& pe) {
         for (size_t i = kSectionRaw + 0x100; i < pe.size(); ++i) pe[i] = 'x';
       }},
      {"descriptors up to the file's end without the closing one",
       [](Bytes& pe) {
         // Each names the 2-byte text that its own name field spells out.
         for (size_t at = kSectionRaw; at + 20 <= pe.size(); at += 20) {
           StoreLE32(&pe[at], 1);
           StoreLE32(&pe[at + 12], kSectionRva + 12);
           StoreLE32(&pe[at + 16], 1);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes pe = ImportingImage({"KERNEL32.dll", "USER32.dll", "comctl32.dll"});
    c.damage(pe);
    EXPECT_EQ(Imports(pe), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ixo
