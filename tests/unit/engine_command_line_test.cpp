/*
 * Checks ParseEngineCommandLine, which must split a line into exactly two paths, client folder
 * then patch file, quoted or bare, and refuse anything else: one or three paths, an empty path, an
 * unclosed quote, an empty line or a null pointer.
 */
#include "engine_command_line.h"

#include <gtest/gtest.h>

namespace ixo {
namespace {

TEST(EngineCommandLine, Table) {
  const struct {
    const char* line;
    bool ok;
    const char* client;
    const char* patch;
    const char* why;
  } cases[] = {
      {"\"C:\\Games\\IXO\" \"C:\\Games\\IXO\\cache\\IXO1022-1031.rtp\"", true, "C:\\Games\\IXO",
       "C:\\Games\\IXO\\cache\\IXO1022-1031.rtp", "as the patcher builds it"},
      {"\"C:\\My Games\\IXO\" \"C:\\My Games\\IXO\\cache\\p.rtp\"", true, "C:\\My Games\\IXO",
       "C:\\My Games\\IXO\\cache\\p.rtp", "blanks inside quotes"},
      {"C:\\IXO   C:\\IXO\\cache\\p.rtp", true, "C:\\IXO", "C:\\IXO\\cache\\p.rtp", "unquoted words, several blanks"},
      {"\"C:\\IXO\" \"C:\\IXO\\cache\\p.rtp", false, "", "", "an unclosed quote may hide a cut path"},
      {"\"C:\\IXO\"", false, "", "", "one path only"},
      {"\"a\" \"b\" \"c\"", false, "", "", "three paths"},
      {"\"\" \"b\"", false, "", "", "an empty path"},
      {"", false, "", "", "nothing"},
  };
  for (const auto& c : cases) {
    // Both outputs start as "untouched" so that a refused line which still wrote the client path
    // is caught.
    std::string client = "untouched", patch = "untouched";
    EXPECT_EQ(ParseEngineCommandLine(c.line, &client, &patch), c.ok) << c.why;
    if (c.ok) {
      EXPECT_EQ(client, c.client) << c.why;
      EXPECT_EQ(patch, c.patch) << c.why;
    } else {
      EXPECT_EQ(client, "untouched") << c.why;
    }
  }
  // A null line must be refused rather than read.
  std::string a, b;
  EXPECT_FALSE(ParseEngineCommandLine(nullptr, &a, &b));
}

}  // namespace
}  // namespace ixo
