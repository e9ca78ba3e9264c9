/*
 * Checks that ReadBuildStrictly accepts a boot.ini build only when a client, reading the same
 * bytes its own looser way, would get the same number. When they would differ, or the text holds
 * no usable build, build is 0 and problem carries a message. Each table row pairs a text with the
 * expected build and a piece of the expected message. The second test pins one whole message and
 * the number a client would read instead.
 */
#include "build_reading.h"

#include <gtest/gtest.h>

#include <string>

namespace ixo::tools {
namespace {

TEST(ReadBuildStrictly, AcceptsOnlyWhatAClientReadsTheSameWay) {
  const struct {
    std::string text;
    int32_t build;          // 0: refused
    // Matched with find, so only this fragment of the wording is fixed; accepted rows leave it
    // empty and must have no problem at all.
    const char* inProblem;  // a piece of the message when refused
    const char* why;
  } cases[] = {
      {"[client]\r\nname=IXO\r\nbuild=1022\r\nlanguage=en\r\n", 1022, "", "the sample builds' file"},
      {"build=1022\n", 1022, "", "LF line ends"},
      {"[client]\r\nbuild=1022", 1022, "", "no line end after the build"},
      {"build=1099\n", 1099, "", "used to be read as 109"},
      {"rebuild=7\r\nbuild=1022\r\n", 0, "a client reads build 7", "another key ending in build= comes first"},
      {"[server]\r\nbuild=5\r\n[client]\r\nbuild=1022\r\n", 0, "section [server]", "a build in another section"},
      {"build=1022\r\nbuild=1031\r\n", 0, "twice", "two build lines"},
      {"build=-5\r\n", 0, "decimal digits only", "a negative build"},
      {"build=99999999999\r\n", 0, "decimal digits only", "a build beyond 32 bits"},
      {"build=0\r\n", 0, "decimal digits only", "build 0 means none to a client"},
      {"build= 1022\r\n", 0, "decimal digits only", "a blank in the value"},
      {"build=1022 beta\r\n", 0, "decimal digits only", "text behind the number"},
      {"name=IXO\r\n", 0, "no line", "no build at all"},
      {std::string("x\0build=1022\r\n", 14), 0, "NUL", "a NUL hides the rest from a client"},
      {std::string(1100, ';') + "\r\nbuild=1022\r\n", 0, "first 1024 bytes", "the build lies beyond what a client reads"},
  };
  for (const auto& c : cases) {
    const BuildReading r = ReadBuildStrictly(c.text.data(), c.text.size());
    EXPECT_EQ(r.build, c.build) << c.why << ": " << r.problem;
    if (c.build == 0) {
      EXPECT_NE(r.problem.find(c.inProblem), std::string::npos) << c.why << ": " << r.problem;
    } else {
      EXPECT_EQ(r.problem, "") << c.why;
    }
  }
}

TEST(ReadBuildStrictly, QuotesTheLineWithItsLineEnd) {
  const std::string text = "rebuild=7\r\nbuild=1022\r\n";
  const BuildReading r = ReadBuildStrictly(text.data(), text.size());
  // The quoted line ends in its CR, escaped as \r. clientReads holds 7 because the key inside
  // rebuild= comes first for a client.
  EXPECT_EQ(r.problem, "boot.ini line \"build=1022\\r\" says build 1022, but a client reads build 7 from this file");
  EXPECT_EQ(r.clientReads, 7);
}

}  // namespace
}  // namespace ixo::tools
