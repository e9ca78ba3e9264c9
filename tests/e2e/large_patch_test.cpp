// A patch too large for a 32-bit process to map in one piece: the patcher extracts it
// through small views and the real engine applies it. The fixture (make_fixtures.sh
// --large) holds build 1031 with 1.5 GiB of random bytes, so the patch entry is as large.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "e2e_support.h"
#include "patch_run_support.h"
#include "real_engine_support.h"

namespace {

using e2e::Process;
using e2e::TempDir;

std::string LargeFixture(const std::string& relative) {
  const std::string bin = e2e::BinDir();
  return bin.substr(0, bin.find_last_of('\\')) + "\\e2e-large\\" + relative;
}

// Whether two files hold the same bytes, read in pieces (the driver is 32-bit too).
bool SameContents(const std::string& a, const std::string& b, std::string* why) {
  HANDLE fa = CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE fb = CreateFileA(b.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE;
  if (!same) *why = "cannot open both files";
  static char bufA[1 << 20];
  static char bufB[1 << 20];
  uint64_t offset = 0;
  while (same) {
    DWORD gotA = 0;
    DWORD gotB = 0;
    if (!ReadFile(fa, bufA, sizeof bufA, &gotA, nullptr) || !ReadFile(fb, bufB, sizeof bufB, &gotB, nullptr)) {
      *why = "read failed at " + std::to_string(offset);
      same = false;
    } else if (gotA != gotB || std::memcmp(bufA, bufB, gotA) != 0) {
      *why = "differs in the MiB at " + std::to_string(offset);
      same = false;
    } else if (gotA == 0) {
      break;
    }
    offset += gotA;
  }
  if (fa != INVALID_HANDLE_VALUE) CloseHandle(fa);
  if (fb != INVALID_HANDLE_VALUE) CloseHandle(fb);
  return same;
}

// Used to fail: the patch entry was mapped as one view, which a 32-bit process without a
// large address space cannot get for 1.5 GB, and the player was told to check free space.
TEST(LargePatch, PatchEntryOf1_5GiBExtractsAndApplies) {
  const std::string patcher = LargeFixture("patcher\\ixopatch1031.exe");
  ASSERT_TRUE(e2e::FileExists(patcher)) << "no fixture: ctest makes it first (fixture e2e_large_patch_make)";
  TempDir dir;
  const std::string client = dir / "client";
  ASSERT_TRUE(e2e::real::CopyTree(LargeFixture("1022"), client));

  Process p(patcher, e2e::PathCommandLine(client));
  ASSERT_TRUE(p.started());
  std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(p.pid(), 500000);
  ASSERT_TRUE(box) << "the run did not end";
  EXPECT_EQ(box->caption, "Patch applied") << box->text;
  e2e::CloseMessageBox(box->hwnd);
  EXPECT_EQ(p.WaitExit(), 0u);

  std::string why;
  EXPECT_TRUE(SameContents(LargeFixture("patcher\\IXO1022-1031.rtp"), client + "\\cache\\IXO1022-1031.rtp", &why))
      << "extracted patch: " << why;
  EXPECT_TRUE(SameContents(LargeFixture("1031\\huge.pak"), client + "\\huge.pak", &why)) << "huge.pak: " << why;
  EXPECT_TRUE(SameContents(LargeFixture("1031\\boot.ini"), client + "\\boot.ini", &why)) << "boot.ini: " << why;
}

}  // namespace
