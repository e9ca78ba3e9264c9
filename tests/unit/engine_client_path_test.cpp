// The client path rules: what a patch may name inside a Windows client folder.
#include <gtest/gtest.h>

#include "format/client_path.h"

namespace ixo::engine {
namespace {

TEST(EngineClientPath, Table) {
  struct Case {
    const char* path;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"game.exe", true, "a plain name"},
      {"data\\levels\\level1.dat", true, "nested"},
      {"a..b\\.hidden", true, "dots inside names are fine"},
      {"COM10\\LPT0.txt", true, "only COM1-9 and LPT1-9 are devices"},
      {"console.log", true, "a device name as a prefix only"},
      {"", false, "empty"},
      {"..\\x", false, "climbs out of the client folder"},
      {"a\\..\\..\\x", false, "climbs out in the middle"},
      {".\\x", false, "a dot component"},
      {"\\x", false, "rooted"},
      {"a\\\\b", false, "empty component"},
      {"a\\", false, "trailing separator"},
      {"C:x", false, "drive-relative"},
      {"file.txt:stream", false, "alternate data stream"},
      {"a/b", false, "forward slash inside a name"},
      {"CON", false, "device"},
      {"con.txt", false, "device with extension"},
      {"sub\\Aux.dat", false, "device in a subfolder, any case"},
      {"nul .txt", false, "device with blanks before the extension"},
      {"LPT9", false, "device"},
      {"name.", false, "trailing dot"},
      {"name ", false, "trailing blank"},
      {"dir.\\f", false, "trailing dot in a folder"},
      {"what?", false, "question mark"},
      {"a*b", false, "asterisk"},
      {"a|b", false, "pipe"},
      {"a<b>", false, "angle brackets"},
      {"a\"b", false, "double quote"},
      {"tab\there", false, "control character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidClientPath(c.path), c.ok) << c.path << ": " << c.why << " (" << ClientPathProblem(c.path) << ")";
  }
  EXPECT_FALSE(IsValidClientPath(std::string(kMaxClientPath + 1, 'a')));
}

TEST(EngineClientPath, FoldCaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(FoldCase("Data\\LEVEL_1.Dat"), "data\\level_1.dat");
  EXPECT_EQ(FoldCase("\xC4\xD6"), "\xC4\xD6");
}

}  // namespace
}  // namespace ixo::engine
