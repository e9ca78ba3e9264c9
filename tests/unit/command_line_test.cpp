/*
 * Pins down the patcher's command-line text handling, comparing every result byte for byte.
 * FindOption and GetOption pull a named option's value out of a command line. SplitPatchList
 * splits a '+'-separated patch list at its first '+'. PlanNextPatcher builds the program path and
 * command line that hand the chain to the next patcher. All buffers are kCommandTextSize bytes.
 * The tables also check what a buffer holds when nothing is found. The last test requires any text
 * that would not fit to leave both outputs empty and return false.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ixo {
namespace {

// One row per command line and option name; value is compared even when the option is absent, and
// then the buffer must still read "untouched".
struct OptionCase {
  const char* cmdLine;
  const char* name;
  OptionStatus status;
  const char* value;  // what the buffer holds afterwards
  const char* why;
};

TEST(GetOption, Table) {
  const OptionCase cases[] = {
      {"/path=\"D:\\My Apps\\IXO\" /sleep", "/path", OptionStatus::kPresent, "D:\\My Apps\\IXO",
       "a quoted value keeps its blanks"},
      {"/path=D:\\My Apps\\IXO /sleep", "/path", OptionStatus::kPresent, "D:\\My", "unquoted, the value ends at a blank"},
      {"/path \"D:\\My Apps\\IXO\"", "/path", OptionStatus::kPresent, "D:\\My Apps\\IXO",
       "a blank instead of '=' is skipped the same way"},
      {"/path=\"D:\\My Apps\\IXO /sleep", "/path", OptionStatus::kPresent, "D:\\My",
       "an unclosed quote: from behind it to the next blank"},
      {"/path=\"D:\\My", "/path", OptionStatus::kPresent, "D:\\My", "an unclosed quote: to the end"},
      {"/path=D:\\first /path=D:\\second", "/path", OptionStatus::kPresent, "D:\\first", "the first occurrence counts"},
      {"/path=\"D:\\x/sleep\"", "/sleep", OptionStatus::kPresent, "", "a name inside another value counts as present"},
      {"/patches=X /start_client", "/start_client", OptionStatus::kPresent, "",
       "the name is the very last text: nothing to skip, the value is empty"},
      {"/path=", "/path", OptionStatus::kPresent, "", "only the skipped character behind the name"},
      {"/patches=X+Y+Z /start_client", "/patches", OptionStatus::kPresent, "X+Y+Z", "'+' is part of the value"},
      {"/path=a\tb c", "/path", OptionStatus::kPresent, "a\tb", "a tab does not end a value"},
      {"x/path=D:\\x", "/path", OptionStatus::kPresent, "D:\\x", "no blank is needed before a name"},
      {"/path=\"\" /sleep", "/path", OptionStatus::kPresent, "", "an empty quoted value"},
      {"/PATH=D:\\x", "/path", OptionStatus::kAbsent, "untouched", "case matters"},
      {"", "/path", OptionStatus::kAbsent, "untouched", "empty command line"},
  };
  for (const OptionCase& c : cases) {
    // Seeded before each call so a row can tell a buffer left alone from one written with an empty
    // value.
    char value[kCommandTextSize];
    std::strcpy(value, "untouched");
    EXPECT_EQ(FindOption(c.cmdLine, c.name, value, sizeof value), c.status) << c.why;
    EXPECT_STREQ(value, c.value) << c.why;
    std::strcpy(value, "untouched");
    // GetOption returns presence only, so kTooLong counts as present too; the call with a null
    // buffer and size 0 asks for presence without taking a value.
    EXPECT_EQ(GetOption(value, sizeof value, c.cmdLine, c.name), c.status != OptionStatus::kAbsent) << c.why;
    EXPECT_EQ(GetOption(nullptr, 0, c.cmdLine, c.name), c.status != OptionStatus::kAbsent) << c.why;
  }
}

TEST(GetOption, ValueTooLongForItsBufferComesBackEmptyNotCut) {
  // kCommandTextSize - 1 characters plus the NUL fill the buffer exactly, the longest value that
  // still comes back whole.
  const std::string fits(kCommandTextSize - 1, 'a');
  char value[kCommandTextSize];
  EXPECT_EQ(FindOption(("/patches=" + fits + " /sleep").c_str(), "/patches", value, sizeof value),
            OptionStatus::kPresent);
  EXPECT_EQ(value, fits);

  // One character more than fits: both the unquoted and the quoted form must return kTooLong with
  // an empty string, never the first characters of the value.
  const std::string tooLong(kCommandTextSize, 'a');
  for (const std::string& cmdLine : {"/patches=" + tooLong, "/patches=\"" + tooLong + "\" /sleep"}) {
    std::strcpy(value, "untouched");
    EXPECT_EQ(FindOption(cmdLine.c_str(), "/patches", value, sizeof value), OptionStatus::kTooLong);
    EXPECT_STREQ(value, "");
    EXPECT_TRUE(GetOption(value, sizeof value, cmdLine.c_str(), "/patches")) << "the option is still present";
  }
}

// parts is 1 when the value has no '+' and 2 otherwise; with 1 part the rest buffer must keep its
// seeded text.
struct SplitCase {
  const char* value;
  int parts;
  const char* first;
  const char* rest;
  const char* why;
};

TEST(SplitPatchList, Table) {
  const SplitCase cases[] = {
      {"X", 1, "X", "untouched", "no '+': one name, the rest is left alone"},
      {"X+Y+Z", 2, "X", "Y+Z", "split at the first '+'; the rest keeps the others"},
      {"X+", 2, "X", "", "a trailing '+' leaves an empty rest"},
      {"+Y", 2, "", "Y", "a leading '+' leaves an empty first name"},
      {"", 1, "", "untouched", "an empty value is one empty name"},
  };
  for (const SplitCase& c : cases) {
    // Both buffers are seeded so a row can show which of them SplitPatchList wrote.
    char first[kCommandTextSize] = "untouched";
    char rest[kCommandTextSize] = "untouched";
    EXPECT_EQ(SplitPatchList(c.value, first, sizeof first, rest, sizeof rest), c.parts) << c.why;
    EXPECT_STREQ(first, c.first) << c.why;
    EXPECT_STREQ(rest, c.rest) << c.why;
  }
}

struct HandOverCase {
  const char* folder;
  const char* patches;
  bool startClient;
  const char* program;
  const char* commandLine;
  const char* why;
};

// The line is the program name, a blank, /path="<folder>", a blank, then /patches=<rest> only when
// the list had a '+', then " /start_client" when asked. The last-of-chain rows therefore show a
// trailing blank, or two blanks before /start_client.
TEST(PlanNextPatcher, CommandLineByteForByte) {
  const HandOverCase cases[] = {
      {"D:\\Apps\\Client", "X+Y+Z", true, "D:\\Apps\\Client\\cache\\ixopatchX.exe",
       "ixopatchX.exe /path=\"D:\\Apps\\Client\" /patches=Y+Z /start_client", "the chain goes on, client requested"},
      {"D:\\Apps\\Client", "Z", false, "D:\\Apps\\Client\\cache\\ixopatchZ.exe",
       "ixopatchZ.exe /path=\"D:\\Apps\\Client\" ", "last of the chain: no /patches, one trailing blank"},
      {"D:\\Apps\\Client", "Z", true, "D:\\Apps\\Client\\cache\\ixopatchZ.exe",
       "ixopatchZ.exe /path=\"D:\\Apps\\Client\"  /start_client", "last of the chain: two blanks before /start_client"},
      {"D:\\Apps\\Client", "X+Y+Z", false, "D:\\Apps\\Client\\cache\\ixopatchX.exe",
       "ixopatchX.exe /path=\"D:\\Apps\\Client\" /patches=Y+Z", "no /start_client to pass on"},
      {"D:\\Apps\\Client", "X+", false, "D:\\Apps\\Client\\cache\\ixopatchX.exe",
       "ixopatchX.exe /path=\"D:\\Apps\\Client\" /patches=", "a trailing '+' hands on an empty list"},
      {"C:", "1031-1040", false, "C:\\cache\\ixopatch1031-1040.exe", "ixopatch1031-1040.exe /path=\"C:\" ",
       "a root folder, normalised to C:"},
      {"D:\\My Apps\\IXO", "X", false, "D:\\My Apps\\IXO\\cache\\ixopatchX.exe",
       "ixopatchX.exe /path=\"D:\\My Apps\\IXO\" ", "a folder with blanks"},
  };
  for (const HandOverCase& c : cases) {
    char program[kCommandTextSize];
    char commandLine[kCommandTextSize];
    ASSERT_TRUE(PlanNextPatcher(c.folder, c.patches, c.startClient, program, commandLine)) << c.why;
    EXPECT_STREQ(program, c.program) << c.why;
    EXPECT_STREQ(commandLine, c.commandLine) << c.why;
  }
}

// Whatever would be cut is not started at all: a cut name or path names another program,
// and a cut command line passes on a wrong folder or chain.
TEST(PlanNextPatcher, NothingToStartWhenATextWouldBeCut) {
  // Names longer than 45 characters are refused even behind the short folder D:\IXO, so this limit
  // holds for the name itself.
  const std::string name45(45, 'n');
  const std::string folder(200, 'f');
  struct Case {
    std::string folder;
    std::string patches;
    bool startClient;
    bool fits;
    const char* why;
  };
  // Folder of 236: "ixopatchX.exe /path=\"" is 21 characters, plus 236, plus the closing quote and
  // blank, gives 259, the longest accepted line; 237 gives 260.
  const Case cases[] = {
      {"D:\\IXO", name45, false, true, "a name of 45 characters fits cache\\ixopatch<name>.exe"},
      {"D:\\IXO", name45 + "n", false, false, "a name of 46 characters does not"},
      {"D:\\IXO", name45 + "n+Y", false, false, "nor as the first of a list"},
      // "ixopatchX.exe /path=\"<200>\" " is 223 characters, "/patches=" 9 more.
      {folder, "X+" + std::string(27, 'y'), false, true, "a command line of 259 characters"},
      {folder, "X+" + std::string(28, 'y'), false, false, "a command line of 260 characters"},
      {folder, "X+" + std::string(13, 'y'), true, true, "259 characters with /start_client"},
      {folder, "X+" + std::string(14, 'y'), true, false, "260 characters with /start_client"},
      {std::string(236, 'f'), "X", false, true, "a folder of 236 characters still fits"},
      {std::string(237, 'f'), "X", false, false, "a folder of 237 characters does not"},
  };
  for (const Case& c : cases) {
    // Seeded with "x" so a refusal is seen to clear both outputs rather than leave them as they
    // were.
    char program[kCommandTextSize] = "x";
    char commandLine[kCommandTextSize] = "x";
    EXPECT_EQ(PlanNextPatcher(c.folder.c_str(), c.patches.c_str(), c.startClient, program, commandLine), c.fits)
        << c.why;
    if (!c.fits) {
      EXPECT_STREQ(program, "") << c.why;
      EXPECT_STREQ(commandLine, "") << c.why;
    }
  }
}

}  // namespace
}  // namespace ixo
