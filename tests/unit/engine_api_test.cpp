// The C-style entry point the DLL shell wraps: its command line and its callback ids.
#include <gtest/gtest.h>

#include <vector>

#include "api/engine_api.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

// A valid line is exactly two double-quoted paths separated by one or more blanks, with trailing
// blanks allowed. An unquoted or unterminated path, an empty client folder, or a missing or third
// argument makes the call return false.
TEST(EngineApiCommandLine, SplitsTwoQuotedPaths) {
  struct Case {
    const char* line;
    bool ok;
    const char* client;
    const char* patch;
  };
  const Case cases[] = {
      {"\"C:\\Games\\IXO\" \"C:\\Games\\IXO\\cache\\IXO1022-1031.rtp\"", true, "C:\\Games\\IXO",
       "C:\\Games\\IXO\\cache\\IXO1022-1031.rtp"},
      {"\"C:\\My Games\\IXO\"  \"D:\\c\\p.rtp\" ", true, "C:\\My Games\\IXO", "D:\\c\\p.rtp"},
      {"\"C:\\IXO\" D:\\p.rtp", false, "", ""},          // the patch path must be quoted
      {"\"C:\\IXO\" \"D:\\p.rtp", false, "", ""},        // unterminated quote
      {"\"\" \"D:\\p.rtp\"", false, "", ""},             // empty client folder
      {"\"C:\\IXO\"", false, "", ""},                    // one path only
      {"\"C:\\IXO\" \"D:\\p\" \"extra\"", false, "", ""},  // a third argument
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string client, patch;
    EXPECT_EQ(ParseEngineCommandLine(c.line, &client, &patch), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(client, c.client) << c.line;
      EXPECT_EQ(patch, c.patch) << c.line;
    }
  }
  std::string client, patch;
  // A null line is refused, with the same false result as an empty one.
  EXPECT_FALSE(ParseEngineCommandLine(nullptr, &client, &patch));
}

struct Call {
  uint32_t id;
  std::string text;
  uint32_t word;
};

// Callback that logs each call into the vector passed as context. Ids 5 and 6 carry a pointer to a
// 32-bit word; every other id carries a NUL-terminated text or null. It returns an empty string
// for every call.
const char* Record(uint32_t id, void* data, void* context) {
  auto* calls = static_cast<std::vector<Call>*>(context);
  Call c{id, "", 0};
  if (id == 5 || id == 6) c.word = *static_cast<uint32_t*>(data);
  else if (data) c.text = static_cast<const char*>(data);
  calls->push_back(c);
  return "";
}

TEST(EngineCallbackIds, OneRunReportsSearchingCountAndEachFile) {
  testing::TempDir dir;
  testing::WriteTree(dir.path() / "client", testing::FixtureOld());
  std::filesystem::create_directories(dir.path() / "client/cache");
  std::ofstream(dir / "client/cache/p.rtp", std::ios::binary)
      << testing::BuildPatchBytes(testing::FixtureOld(), testing::FixtureNew());
  const std::string line = "\"" + (dir / "client") + "\" \"" + (dir / "client/cache/p.rtp") + "\"";
  std::vector<Call> calls;
  ASSERT_EQ(ApplyPatchCommandLine(line.c_str(), Record, &calls), 0);

  // inFile is set by an id 7 start and cleared by an id 8 end, so the loop can check that file
  // reports never overlap.
  int searching = 0, starts = 0, ends = 0, count = -1;
  bool inFile = false;
  for (const Call& c : calls) {
    switch (c.id) {
      case 22: ++searching; break;
      case 6: count = static_cast<int>(c.word); break;
      case 7:
        EXPECT_FALSE(inFile) << "a file starts before the last one ended";
        EXPECT_FALSE(c.text.empty());
        inFile = true;
        ++starts;
        break;
      case 5:
        EXPECT_TRUE(inFile);
        // The word of each id 5 report must stay at or below 0x8000.
        EXPECT_LE(c.word, 0x8000u);
        break;
      case 8:
        EXPECT_TRUE(inFile);
        inFile = false;
        ++ends;
        break;
      // These ids may come any number of times and are not counted.
      case 1: case 2: case 4: case 10: case 11: case 12: break;
      default: ADD_FAILURE() << "unexpected id " << c.id << " " << c.text;
    }
  }
  EXPECT_EQ(searching, 1);
  // Id 6 gives the file count; every file must be both started and ended exactly once.
  EXPECT_EQ(starts, count);
  EXPECT_EQ(ends, count);
  EXPECT_GT(count, 0);
  EXPECT_EQ(calls.back().id, 4u) << "the summary comes last";
  EXPECT_EQ(testing::TreeDifference(testing::ReadTree(dir.path() / "client", "cache"), testing::FixtureNew()), "");
}

TEST(EngineCallbackIds, FailureIsReportedUnderId3NamingTheFile) {
  testing::TempDir dir;
  testing::TreeSpec client = testing::FixtureOld();
  client["game.exe"] = "not the old game";
  testing::WriteTree(dir.path() / "client", client);
  std::ofstream(dir / "p.rtp", std::ios::binary) << testing::BuildPatchBytes(testing::FixtureOld(), testing::FixtureNew());
  const std::string line = "\"" + (dir / "client") + "\" \"" + (dir / "p.rtp") + "\"";
  std::vector<Call> calls;
  // A client file that differs from the old tree makes the run return 36 and report under id 3 a
  // text naming that file; a line that does not parse returns 9.
  EXPECT_EQ(ApplyPatchCommandLine(line.c_str(), Record, &calls), 36);
  bool named = false;
  for (const Call& c : calls) named = named || (c.id == 3 && c.text.find("game.exe") != std::string::npos);
  EXPECT_TRUE(named);
  EXPECT_EQ(ApplyPatchCommandLine("not a command line", Record, &calls), 9);
}

// The patcher logs ids 1-4 and 10-12 only: a repair must reach its log under one of them.
TEST(EngineCallbackIds, ARepairIsReportedUnderId10NamingTheFile) {
  testing::TempDir dir;
  testing::TreeSpec client = testing::FixtureOld();
  client["game.exe"] = "damaged by the player";
  testing::WriteTree(dir.path() / "client", client);
  std::ofstream(dir / "p.rtp", std::ios::binary)
      << testing::BuildMultiPatchBytes({testing::FixtureOld()}, testing::FixtureNew(), 1 << 20);
  const std::string line = "\"" + (dir / "client") + "\" \"" + (dir / "p.rtp") + "\"";
  std::vector<Call> calls;
  ASSERT_EQ(ApplyPatchCommandLine(line.c_str(), Record, &calls), 0);
  bool named = false;
  // The repair must be reported under id 10 with exactly this text, since the patcher logs no ids
  // outside 1-4 and 10-12.
  for (const Call& c : calls) named = named || (c.id == 10 && c.text == "repaired: game.exe");
  EXPECT_TRUE(named);
  EXPECT_EQ(testing::TreeDifference(testing::ReadTree(dir.path() / "client"), testing::FixtureNew()), "");
}

}  // namespace
}  // namespace ixo::engine
