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
      {"build=1022", 1022, "the last line of the file needs no line end"},
      {"[client]\nbuild=1022", 1022, "LF line ends, and none after the build"},
      {"build=1022\r", 1022, "a CR at the end of the file ends the digits"},
      {"build=1022\n", 1022, "an LF line end: no CR to drop, all four digits count"},
      {"build=1022\nlang=en\n", 1022, "LF line ends with more lines behind"},
      {"build=1022\r\r\n", 1022, "only one CR is dropped; the CR left over ends the digits"},
      {"build=\r\n", 0, "a CR alone is no value"},
      {"build=-7\r\n", -7, "a sign is read"},
      {"build=+7\r\n", 7, "a plus sign too"},
      {"build=1022 beta\r\n", 1022, "digits up to the first other character"},
      {std::string("x\0build=1022\r\n", 14), 0, "the text ends at the first NUL"},
      {std::string("build=1022\0\r\n", 13), 1022, "a NUL ends the text, and with it the value"},
      // Choices where the old fixed-size reading had no defined result:
      {"build=\n", 0, "the LF follows the key at once: no value, no build"},
      {"build=", 0, "the key is the last text of the file"},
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
  // "build=1\r\n" is 9 bytes: its LF is byte 1024 when 1015 bytes come before it. A
  // value that runs into the end of the window of a longer file may go on behind it.
  const Case cases[] = {
      {1015, 1, "the LF is the last byte looked at"},
      {1016, 0, "the LF lies beyond the first 1024 bytes, and the file goes on"},
      {1020, 0, "the key itself is cut at the limit"},
      {2000, 0, "the key lies beyond the limit"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.padding, 'x') + "build=1\r\n";
    EXPECT_EQ(Parse(text), c.build) << c.why;
  }
  // A file of exactly 1024 bytes whose last bytes are the build: the whole file was seen.
  EXPECT_EQ(Parse(std::string(1014, 'x') + "build=1022"), 1022) << "a build at the very end of a full window";
  EXPECT_EQ(Parse(std::string(1014, 'x') + "build=1022" + "3"), 0) << "the same window, and the file goes on";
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
