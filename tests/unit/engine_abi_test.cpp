#include "engine_abi.h"

#include <gtest/gtest.h>

#include <string>

namespace ixo {
namespace {

TEST(EngineCommandLineBuild, Table) {
  const struct {
    const char* client;
    const char* cache;
    const char* entry;
    const char* line;
    const char* why;
  } cases[] = {
      {"C:\\Games\\IXO", "C:\\Games\\IXO\\cache", "IXO1022-1031.rtp",
       "\"C:\\Games\\IXO\" \"C:\\Games\\IXO\\cache\\IXO1022-1031.rtp\"", "as delivered"},
      {"C:\\My Games\\IXO", "C:\\My Games\\IXO\\cache\\", "p.ixo",
       "\"C:\\My Games\\IXO\" \"C:\\My Games\\IXO\\cache\\p.ixo\"",
       "a cache folder ending in a backslash gets no second one"},
      {"D:/IXO", "D:/IXO/cache/", "p.ixo", "\"D:/IXO\" \"D:/IXO/cache/p.ixo\"", "nor one ending in a forward slash"},
      {"", "", "p.ixo", "\"\" \"\\p.ixo\"", "empty folders are passed as they are"},
  };
  for (const auto& c : cases) {
    char out[512];
    ASSERT_TRUE(BuildEngineCommandLine(out, sizeof out, c.client, c.cache, c.entry)) << c.why;
    EXPECT_STREQ(out, c.line) << c.why;
  }
}

// The line must fit with its NUL; one byte too many is refused, never cut.
TEST(EngineCommandLineBuild, RefusesALineThatDoesNotFit) {
  const std::string client(240, 'c');
  const std::string cache = client + "\\cache";
  // Quotes, blank and backslash add 6 bytes: 240 + 246 + 6 = 492, so the entry may take
  // 19 bytes in a 512-byte buffer.
  const std::string fits(19, 'e');
  char out[512];
  ASSERT_TRUE(BuildEngineCommandLine(out, sizeof out, client.c_str(), cache.c_str(), fits.c_str()));
  EXPECT_EQ(std::string(out).size(), 511u);

  const std::string tooLong(20, 'e');
  std::memset(out, 'x', sizeof out);
  EXPECT_FALSE(BuildEngineCommandLine(out, sizeof out, client.c_str(), cache.c_str(), tooLong.c_str()));
  EXPECT_STREQ(out, "") << "nothing of a cut line is left to hand on";
}

}  // namespace
}  // namespace ixo
