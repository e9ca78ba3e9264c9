// The engine's clash checks fold names with a table generated from the Unicode data
// (src/engine/format/windows_upcase.h); the system folds them with its own, the one its file
// systems compare names by (RtlUpcaseUnicodeChar). A unit the two fold differently lets the
// builder pass two names that are one file on the player's machine, or refuse two that are
// not: every UTF-16 code unit must come out the same.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "format/windows_upcase.h"

namespace {

using UpcaseFn = WCHAR(WINAPI*)(WCHAR);

TEST(NameFold, EngineTableIsTheSystemsForEveryCodeUnit) {
  const auto upcase = reinterpret_cast<UpcaseFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlUpcaseUnicodeChar")));
  ASSERT_NE(upcase, nullptr);
  int differ = 0, folded = 0;
  std::string firstFew;
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    const WCHAR system = upcase(static_cast<WCHAR>(unit));
    const char16_t engine = ixo::engine::WindowsUpcase(static_cast<char16_t>(unit));
    if (system != unit) ++folded;
    if (system == engine) continue;
    if (++differ <= 8) {
      char line[64];
      std::snprintf(line, sizeof line, " U+%04X: system U+%04X, engine U+%04X", unit, static_cast<unsigned>(system),
                    static_cast<unsigned>(engine));
      firstFew += line;
    }
  }
  EXPECT_EQ(differ, 0) << firstFew;
  EXPECT_GT(folded, 1000) << "the system's table folds hardly anything: not the table names are compared by";
}

}  // namespace
