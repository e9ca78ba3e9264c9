#include "version_record.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace ixo
