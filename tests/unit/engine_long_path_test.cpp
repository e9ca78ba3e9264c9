// The extended-length form the Win32 file system gives every full path, so that a client
// folder deeper than MAX_PATH works (Wine takes long paths without it: only this shows it).
#include <gtest/gtest.h>

#include "apply/long_path.h"

namespace ixo::engine {
namespace {

TEST(EngineLongPath, ExtendedLengthForm) {
  const struct {
    const char* full;
    const char* extended;
    const char* why;
  } cases[] = {
      {"C:\\Games\\IXO\\data", "\\\\?\\C:\\Games\\IXO\\data", "a drive path"},
      {"\\\\server\\share\\IXO", "\\\\?\\UNC\\server\\share\\IXO", "a share: UNC replaces the leading \\\\"},
      {"\\\\?\\C:\\IXO", "\\\\?\\C:\\IXO", "already extended"},
      {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share", "an extended share"},
      {"\\\\.\\pipe\\ixo", "\\\\.\\pipe\\ixo", "a device path"},
      {"C:IXO", "C:IXO", "drive-relative: not a full path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtendedLengthPath(std::string(c.full)), c.extended) << c.why;
  }
  EXPECT_EQ(ExtendedLengthPath(std::u16string(u"D:\\Spiele\\\u00dcber")), u"\\\\?\\D:\\Spiele\\\u00dcber")
      << "UTF-16 text, as the Win32 calls take it";
}

}  // namespace
}  // namespace ixo::engine
