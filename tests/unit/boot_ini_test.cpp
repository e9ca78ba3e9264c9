#include "boot_ini.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_io.h"

namespace ixo {
namespace {

int32_t Parse(const std::string& text) { return ParseClientBuild(text.data(), text.size()); }

struct BuildCase {
  std::string text;
  int32_t build;
  const char* why;
};

TEST(ParseClientBuild, TextRules) {
  const BuildCase cases[] = {
      {"build=1022\r\n", 1022, "the plain line"},
      {"[client]\r\nname=IXO\r\nbuild=1022\r\nlang=en\r\n", 1022, "a line among others"},
      {"build= 1022\r\n", 1022, "white space before the number is skipped"},
      {"build=abc\r\n", 0, "no digits"},
      {"build=\r\n", 0, "an empty value"},
      {"prebuild=7\r\n", 7, "the key inside a longer word still matches"},
      {"build=5\r\nbuild=6\r\n", 5, "the first occurrence wins"},
      {"Build=1022\r\n", 0, "case matters"},
      {"build=1022", 0, "no LF after the value"},
      {"build=1022\r", 0, "a CR is no line end"},
      {"build=1022\n", 102, "the one byte before the LF is dropped without a look"},
      {"build=1022\r\r\n", 1022, "only one byte is dropped; the CR left over ends the digits"},
      {"build=-7\r\n", -7, "a sign is read"},
      {"build=+7\r\n", 7, "a plus sign too"},
      {"build=1022 beta\r\n", 1022, "digits up to the first other character"},
      {std::string("x\0build=1022\r\n", 14), 0, "the text ends at the first NUL"},
      {std::string("build=1022\0\r\n", 13), 0, "a NUL before the LF hides the line end"},
      // Choices where the old fixed-size reading had no defined result:
      {"build=\n", 0, "the LF follows the key at once: no character to drop, no build"},
      {"build=000000001022\r\n", 1022, "a value longer than 11 characters is read whole"},
      {"build=    1022      \r\n", 1022, "padding makes a value long, not wrong"},
      {"build=99999999999\r\n", INT32_MAX, "overflow saturates instead of wrapping"},
      {"build=-99999999999\r\n", INT32_MIN, "negative overflow saturates too"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(Parse(c.text), c.build) << c.why;
}

TEST(ParseClientBuild, OnlyTheFirst1024BytesCount) {
  struct Case {
    size_t padding;
    int32_t build;
    const char* why;
  };
  // "build=1\r\n" is 9 bytes: its LF is byte 1024 when 1015 bytes come before it.
  const Case cases[] = {
      {1015, 1, "the LF is the last byte looked at"},
      {1016, 0, "the LF lies beyond the first 1024 bytes"},
      {1020, 0, "the key itself is cut at the limit"},
      {2000, 0, "the key lies beyond the limit"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.padding, 'x') + "build=1\r\n";
    EXPECT_EQ(Parse(text), c.build) << c.why;
  }
  EXPECT_EQ(ParseClientBuild(nullptr, 0), 0) << "an empty file";
}

// The tools read a client folder's build from its boot.ini, the first kBootIniReadSize
// bytes only, as the patcher does.
TEST(ReadClientBuild, FromAFolder) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ixo-read-client-build";
  const struct {
    const char* why;
    bool present;
    std::string text;
    int32_t build;
  } cases[] = {
      {"no boot.ini", false, "", 0},
      {"the plain line", true, "build=1031\r\n", 1031},
      {"the line past the bytes read", true, std::string(kBootIniReadSize, ' ') + "build=1031\r\n", 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.present) std::ofstream(dir / "boot.ini", std::ios::binary) << c.text;
    EXPECT_EQ(tools::ReadClientBuild(dir.string()), c.build) << c.why;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ixo
