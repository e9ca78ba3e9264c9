#include "version_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ixo {
namespace {

VersionPair Parse(const std::string& record) {
  return ParseVersionRecord(reinterpret_cast<const unsigned char*>(record.data()), record.size());
}

TEST(VersionRecord, Table) {
  const std::string longLine = "000000000000000000001022\r";  // 24 bytes before its LF
  const struct {
    std::string record;
    int32_t from;
    int32_t to;
    const char* why;
  } cases[] = {
      {"1022\r\n1031\r\n", 1022, 1031, "the delivered record"},
      {"1022\n1031\n", 1022, 1031, "lines ended by LF alone"},
      {"1022\r\n1031", 1022, 1031, "no line end after the second number"},
      {"1022", 0, 0, "no LF at all"},
      {"1022\r1031\r", 0, 0, "CR alone does not end a line"},
      {"", 0, 0, "an empty record"},
      {"\n1031\r\n", 0, 1031, "LF first: line 1 is empty"},
      {" +7\r\n-3\r\n", 7, -3, "a blank and a plus sign, a minus sign"},
      {"\t\v\f 12\n\r\n 34", 12, 34, "white space before each number, LFs included on line 2"},
      {"build\nnone\n", 0, 0, "no digits"},
      {"+-5\n--6\n", 0, 0, "one sign only"},
      {"1022abc\n1031xyz\n", 1022, 1031, "digits up to the first other byte"},
      {std::string("1022\0\n1031\n", 11), 0, 0, "a NUL before the LF ends the search"},
      {std::string("1022\n10\0"
                   "31\n",
                   11),
       1022, 10, "a NUL on line 2 ends its digits"},
      {longLine + "\n1031\r\n", 1022, 1031, "a first line longer than 11 bytes is read whole"},
      {std::string(5000, ' ') + "7\n8", 7, 8, "a very long first line"},
      {"99999999999\n-99999999999\n", 2147483647, -2147483647 - 1, "beyond 32 bits: saturated, never wrapped"},
  };
  for (const auto& c : cases) {
    const VersionPair pair = Parse(c.record);
    EXPECT_EQ(pair.from, c.from) << c.why;
    EXPECT_EQ(pair.to, c.to) << c.why;
  }
}

// Only the record's own bytes count: line 2 ends at the end of the entry, even when the
// bytes behind it in memory would continue the number.
TEST(VersionRecord, ReadsNoByteBehindTheEntry) {
  const std::string memory = "1022\r\n1031999";
  const VersionPair pair = ParseVersionRecord(reinterpret_cast<const unsigned char*>(memory.data()), 10);
  EXPECT_EQ(pair.from, 1022);
  EXPECT_EQ(pair.to, 1031);

  const std::string noLf = "1022\n";
  EXPECT_EQ(ParseVersionRecord(reinterpret_cast<const unsigned char*>(noLf.data()), 4).to, 0)
      << "an LF behind the entry does not count";
}

// The authoring tool writes the record the patcher reads: the delivered 12 bytes.
TEST(VersionRecord, FormatWritesTheDeliveredRecord) {
  char out[32];
  FormatVersionRecord(1022, 1031, out, sizeof out);
  EXPECT_STREQ(out, "1022\r\n1031\r\n");
  const VersionPair pair = Parse(out);
  EXPECT_EQ(pair.from, 1022);
  EXPECT_EQ(pair.to, 1031);
}

OtherBuilds ParseOthers(const std::string& record) {
  return ParseOtherBuilds(reinterpret_cast<const unsigned char*>(record.data()), record.size());
}

std::vector<int32_t> List(const OtherBuilds& others) { return {others.builds, others.builds + others.count}; }

// The third line lists the other builds a patch applies to. Anything doubtful on it counts
// as no third line, so the patcher falls back to the first build alone.
TEST(VersionRecord, OtherBuildsTable) {
  std::string many = "1022\r\n1040\r\n";
  for (int b = 1; b <= 65; ++b) many += std::to_string(b) + " ";
  const struct {
    std::string record;
    std::vector<int32_t> others;
    const char* why;
  } cases[] = {
      {"1022\r\n1040\r\n", {}, "a two-line record"},
      {"1022\r\n1040", {}, "no line end after line 2"},
      {"1022\r\n1040\r\n1031\r\n", {1031}, "one other build"},
      {"1022\r\n1040\r\n1031 1035\r\n", {1031, 1035}, "two, one blank between"},
      {"1022\n1040\n \t1031\t\t1035 \n", {1031, 1035}, "LF alone, blanks and tabs around"},
      {"1022\r\n1040\r\n1031 1035", {1031, 1035}, "no line end after line 3"},
      {"1022\r\n1040\r\n1031\r", {1031}, "a CR at the record's end"},
      {"1022\r\n1040\r\n1031\r\ngarbage 5\r\n", {1031}, "lines after the third are not read"},
      {"1022\r\n1040\r\n\r\n", {}, "an empty third line"},
      {"1022\r\n1040\r\n1031,1035\r\n", {}, "a comma"},
      {"1022\r\n1040\r\n+1031\r\n", {}, "a sign"},
      {"1022\r\n1040\r\n-5\r\n", {}, "a negative build"},
      {"1022\r\n1040\r\n0\r\n", {}, "build 0 stands for none"},
      {"1022\r\n1040\r\n1031x\r\n", {}, "a letter behind the digits"},
      {"1022\r\n1040\r\n2147483647\r\n", {2147483647}, "the largest build"},
      {"1022\r\n1040\r\n2147483648\r\n", {}, "beyond 32 bits"},
      {"1022\r\n1040\r\n99999999999999999999999\r\n", {}, "far beyond, never wrapped"},
      {std::string("1022\r\n1040\r\n10\0" "31\r\n", 17), {10}, "a NUL ends the record"},
      {std::string("1022\0\n1040\n1031\n", 15), {}, "a NUL before line 1's LF"},
      {many, {}, "65 builds are more than a record may list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(List(ParseOthers(c.record)), c.others) << c.why;
  }
  std::string sixtyFour = "1022\r\n1040\r\n";
  for (int b = 1; b <= 64; ++b) sixtyFour += std::to_string(b) + (b < 64 ? " " : "\r\n");
  EXPECT_EQ(ParseOthers(sixtyFour).count, kMaxOtherBuilds);
}

// Only the record's own bytes count for line 3 too.
TEST(VersionRecord, OtherBuildsReadNoByteBehindTheEntry) {
  const std::string memory = "1022\r\n1040\r\n1031999";
  EXPECT_EQ(List(ParseOtherBuilds(reinterpret_cast<const unsigned char*>(memory.data()), 16)),
            std::vector<int32_t>{1031});
}

// The tool's record with other builds reads back the same way, and a two-line reader
// still finds its pair in it.
TEST(VersionRecord, FormatWithOtherBuildsReadsBack) {
  OtherBuilds others;
  others.builds[0] = 1031;
  others.builds[1] = 1035;
  others.count = 2;
  char out[64];
  ASSERT_TRUE(FormatVersionRecord(1022, 1040, others, out, sizeof out));
  EXPECT_STREQ(out, "1022\r\n1040\r\n1031 1035\r\n");
  const VersionPair pair = Parse(out);
  EXPECT_EQ(pair.from, 1022);
  EXPECT_EQ(pair.to, 1040);
  EXPECT_EQ(List(ParseOthers(out)), (std::vector<int32_t>{1031, 1035}));

  ASSERT_TRUE(FormatVersionRecord(1022, 1040, OtherBuilds{}, out, sizeof out));
  EXPECT_STREQ(out, "1022\r\n1040\r\n") << "no other builds: the two-line record";

  char small[20];  // "1022\r\n1040\r\n1031 1035\r\n" needs 23 bytes with its NUL
  EXPECT_FALSE(FormatVersionRecord(1022, 1040, others, small, sizeof small));
  EXPECT_STREQ(small, "") << "never a cut record";
}

// The heading and the success box name the client's build when the third line lists it.
TEST(VersionRecord, BuildToName) {
  const OtherBuilds others = ParseOthers("1022\r\n1040\r\n1031\r\n");
  EXPECT_EQ(BuildToName(1022, others, 1031), 1031);
  EXPECT_EQ(BuildToName(1022, others, 1022), 1022);
  EXPECT_EQ(BuildToName(1022, others, 1000), 1022) << "an unlisted build: the record's first";
  EXPECT_EQ(BuildToName(1022, OtherBuilds{}, 1031), 1022) << "a two-line record names its first build";
}

}  // namespace
}  // namespace ixo
