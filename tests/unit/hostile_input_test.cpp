// Hostile text the patcher reads before it touches anything: archive entry names, the
// command line's "/patches" chain, registry values, "boot.ini" and the version record. Each row is a clear
// refusal or a sound result.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "archive_format.h"
#include "boot_ini.h"
#include "command_line.h"
#include "registry_text.h"
#include "version_record.h"

namespace ixo {
namespace {

// Feeds hostile input to the patcher's text readers and planners and checks each result against a
// table of cases. The readers are the entry-name check, the option finder with the next-patcher
// planner, the registry value reader, the boot.ini build parser and the version record parser.
// Each test loops over its table and streams the row's reason into every expectation, so a failure
// names the case that broke. Utf16 builds UTF-16LE text with its byte-order mark from ASCII: each
// character is followed by a zero byte, which the boot.ini and version record parsers meet as an
// early NUL.
std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// An entry name becomes a file in the client's "cache" folder: a name that Windows reads
// as a folder part, a drive, a share, a device or a stream would extract somewhere else.
TEST(HostileEntryName, RefusedWhenWindowsWouldOpenAnotherFile) {
  // Each row pairs a name with whether IsValidEntryName must accept it. The 200 and 300 character
  // rows bracket the length limit from both sides.
  const struct {
    std::string name;
    bool ok;
    const char* why;
  } cases[] = {
      {"IXO1022-1031.rtp", true, "the delivered patch entry"},
      {"patch.v2.rtp", true, "dots inside a name"},
      {"console.txt", true, "a device name only as a whole stem counts"},
      {"com0", true, "COM0 is no device"},
      {"..\\x", false, "climbs out through '\\'"},
      {"../x", false, "climbs out through '/'"},
      {"C:\\x", false, "a drive path"},
      {"C:x", false, "a drive-relative path"},
      {"\\\\srv\\s\\x", false, "a UNC share"},
      {"CON", false, "a device"},
      {"nul.txt", false, "a device with an extension is still the device"},
      {"Aux .log", false, "blanks before the extension are dropped too"},
      {"LPT9", false, "a numbered device"},
      {"com1.dll", false, "a numbered device with an extension"},
      {"x:stream", false, "a stream of file x"},
      {"x.", false, "Windows drops the trailing dot: another file's name"},
      {"x ", false, "Windows drops the trailing blank"},
      {"...", false, "all dots: a trailing dot"},
      {"a?b", false, "a wildcard"},
      {"a\"b", false, "a quote"},
      {"a|b", false, "a pipe"},
      {"", false, "empty"},
      {std::string(300, 'a'), false, "300 characters"},
      {std::string(200, 'a'), true, "200 characters is the limit"},
      {std::string("a\0b", 3), false, "a NUL inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidEntryName(c.name), c.ok) << c.why;
}

// "/patches" comes from the command line, which anyone who starts the patcher writes:
// whatever it holds, the hand-over starts <folder>\cache\ixopatch<name>.exe or nothing.
TEST(HostileCommandLine, NeverStartsAProgramOutsideTheCacheFolder) {
  // An empty program string marks a row where nothing may be started. Otherwise it is the exact
  // program path expected under the D:\IXO client folder.
  const struct {
    const char* patches;
    const char* program;  // "" when nothing may be started
    const char* why;
  } cases[] = {
      {"..\\..\\windows\\evil", "", "climbs out of cache through '\\'"},
      {"x\\..\\..\\..\\evil", "", "climbs out after a folder part"},
      {"../../evil", "", "climbs out through '/'"},
      {"sub\\x", "", "a folder part inside cache is refused too"},
      {"C:\\evil", "", "a drive"},
      {"\\\\srv\\share\\evil", "", "a share"},
      {"x:stream", "", "a stream"},
      {"x\"y", "", "a quote would also end the name in the next command line"},
      {"x\ty", "", "a control character"},
      {"..\\evil+Y", "", "the first of a list is checked"},
      {"X+..\\..\\evil", "D:\\IXO\\cache\\ixopatchX.exe", "the rest is only passed on; each name is checked in its turn"},
      {"..", "D:\\IXO\\cache\\ixopatch...exe", "dots without a separator stay one file name in cache"},
      {"1031 beta", "D:\\IXO\\cache\\ixopatch1031 beta.exe", "a blank is part of a file name"},
  };
  for (const auto& c : cases) {
    // Both buffers start as "x" so that a leftover value fails the string checks. A refusal must
    // therefore actively clear program and commandLine.
    char program[kCommandTextSize] = "x";
    char commandLine[kCommandTextSize] = "x";
    const bool planned = PlanNextPatcher("D:\\IXO", c.patches, false, program, commandLine);
    // planned must be true exactly when the row names a program.
    EXPECT_EQ(planned, c.program[0] != '\0') << c.why;
    EXPECT_STREQ(program, c.program) << c.why;
    // On refusal the command line must be emptied too, not only the program path.
    if (!planned) {
      EXPECT_STREQ(commandLine, "") << c.why;
    }
  }
}

TEST(HostileCommandLine, LongAndQuotedValuesAreWholeOrDropped) {
  // 45 characters is the longest first name accepted. The next row quotes a 46-character name, and
  // PlanNextPatcher refuses it because the program name would not fit.
  const std::string name45(45, 'n');
  const struct {
    std::string cmdLine;
    bool planned;
    const char* why;
  } cases[] = {
      {"/patches=" + name45 + "+Y", true, "the longest first name"},
      {"/patches=\"" + name45 + "n\"", false, "one more, quoted: the program name would not fit"},
      {"/patches=" + std::string(300, 'x'), false, "longer than the option buffer: no hand-over at all"},
      {"/patches=\"X+Y /path=C:\\evil\"", true, "a quoted value with a blank keeps it inside /patches"},
      {"/patches=\"", true, "a lone quote: an empty first name, still a file in cache"},
  };
  for (const auto& c : cases) {
    // As the run sequence does it: only a value that came whole is handed over.
    char value[kCommandTextSize];
    // FindOption reports whether the value was present and came whole. The 300-character row
    // overflows the option buffer, so its status is not kPresent, and the short-circuit below
    // makes planned false without calling PlanNextPatcher.
    const OptionStatus status = FindOption(c.cmdLine.c_str(), "/patches", value, sizeof value);
    // Every row contains /patches. ASSERT ends the whole test if the option is not found at all,
    // since nothing after it would mean anything.
    ASSERT_NE(status, OptionStatus::kAbsent) << c.why;
    char program[kCommandTextSize];
    char commandLine[kCommandTextSize];
    const bool planned =
        status == OptionStatus::kPresent && PlanNextPatcher("D:\\IXO", value, true, program, commandLine);
    EXPECT_EQ(planned, c.planned) << c.why;
    if (planned) {
      // Finding the client-folder /path at the same position as the first "/path" proves no other
      // /path precedes it. In the quoted row, "/path=C:\evil" stays inside the /patches value and
      // may only come later.
      EXPECT_EQ(std::string(commandLine).find("/path=\"D:\\IXO\""), std::string(commandLine).find("/path"))
          << c.why << ": the first /path of the next command line must be the client folder";
    }
  }
}

// A registry value of any type is read as text; a value that is no folder name then fails
// the client-folder check like any wrong folder.
TEST(HostileRegistryValue, AnyTypeGivesABoundedText) {
  const struct {
    std::string bytes;
    const char* text;
    const char* why;
  } cases[] = {
      {std::string("\xFE\x03\0\0", 4), "\xFE\x03", "a DWORD (1022): its bytes up to the first NUL"},
      {std::string("D:\\A\0D:\\B\0\0", 10), "D:\\A", "a multi-string: its first string"},
      {std::string("D\0:\0\\\0", 6), "D", "UTF-16 text: ends after one character"},
      {"\x01", "\x01", "one byte, no NUL"},
      {std::string(8, '\0'), "", "only NULs"},
  };
  for (const auto& c : cases) {
    // "untouched" shows that the reader overwrites the buffer in every case, including the empty
    // result for all-NUL data.
    char out[kCommandTextSize] = "untouched";
    EXPECT_TRUE(RegistryValueText(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), out,
                                  sizeof out))
        << c.why;
    EXPECT_STREQ(out, c.text) << c.why;
  }
  char out[kCommandTextSize] = "untouched";
  // Null data with size 0 still succeeds and yields empty text.
  EXPECT_TRUE(RegistryValueText(nullptr, 0, out, sizeof out)) << "no data at all";
  EXPECT_STREQ(out, "");
}

// ParseClientBuild returns 0 when the text holds no build. In the length rows, a line of 2000
// nines runs past the 1024 bytes read, so no LF is seen and the result is 0. A line of 1000 nines
// fits, and its value saturates to INT32_MAX.
TEST(HostileBootIni, TextThatHoldsNoBuildGivesNone) {
  const struct {
    std::string text;
    int32_t build;
    const char* why;
  } cases[] = {
      {"", 0, "empty"},
      {Utf16("[client]\r\nbuild=1022\r\n"), 0, "UTF-16: the NUL after the first character ends the text"},
      {Utf16("build=1022\r\n").substr(2), 0, "UTF-16 without a byte-order mark"},
      {"\xEF\xBB\xBF" "build=1022\r\n", 1022, "UTF-8 with a byte-order mark reads like ASCII"},
      {"build=" + std::string(2000, '9') + "\r\n", 0, "a number running past the 1024 bytes read: no LF, no build"},
      {"build=" + std::string(1000, '9') + "\r\n", INT32_MAX, "a huge number saturates"},
      {"build=-" + std::string(1000, '9') + "\r\n", INT32_MIN, "a huge negative number saturates"},
      {"build=\xFF\xFE" "1022\r\n", 0, "bytes above 127 are no digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseClientBuild(c.text.data(), c.text.size()), c.build) << c.why;
}

TEST(HostileVersionRecord, TextThatHoldsNoPairGivesZeros) {
  const struct {
    std::string record;
    int32_t from, to;
    const char* why;
  } cases[] = {
      {Utf16("1022\r\n1031\r\n"), 0, 0, "UTF-16: a NUL comes before the first LF"},
      {"\n", 0, 0, "an LF alone"},
      {std::string(3000, '9') + "\n-" + std::string(3000, '9'), INT32_MAX, INT32_MIN, "thousands of digits saturate"},
      {"-\n+\n", 0, 0, "signs without digits"},
      {"\xC2\xB9\xC2\xB2\n\xD9\xA1", 0, 0, "digits of other scripts are no digits"},
  };
  for (const auto& c : cases) {
    // The first line gives from and the second gives to. Zeros mean no pair was found. The
    // saturating row shows the second number needs no closing LF: "-" followed by 3000 nines at
    // the end of the data still reads as INT32_MIN.
    const VersionPair pair =
        ParseVersionRecord(reinterpret_cast<const unsigned char*>(c.record.data()), c.record.size());
    EXPECT_EQ(pair.from, c.from) << c.why;
    EXPECT_EQ(pair.to, c.to) << c.why;
  }
}

}  // namespace
}  // namespace ixo
