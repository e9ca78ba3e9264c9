// The client path rules: what a patch may name inside a Windows client folder.
#include <gtest/gtest.h>

#include "format/client_path.h"

namespace ixo::engine {
namespace {

// Each row pairs a path with whether IsValidClientPath accepts it and why; on a mismatch the
// message prints the path, the row's reason and ClientPathProblem's own explanation, so a failure
// shows both what was intended and what the validator objected to.
TEST(EngineClientPath, Table) {
  struct Case {
    const char* path;
    bool ok;
    // Used only in the failure message; it plays no part in the check itself.
    const char* why;
  };
  // Rejected rows cover each rule separately: climbing out, rooted or drive-relative forms, empty
  // components, stream colons, forward slashes, reserved device names in any case and with any
  // extension, trailing dots or blanks, forbidden characters, control characters and malformed
  // UTF-8, while accepted rows guard against over-eager rules.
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
      {"donn\xC3\xA9" "es\\\xCE\x95\xCE\xBB\\\xE6\x97\xA5\xE6\x9C\xAC.txt", true, "Latin, Greek and CJK in UTF-8"},
      {"\xF0\x9F\x98\x80.png", true, "a character beyond the BMP (an emoji)"},
      {"caf\xE9.txt", false, "a Latin-1 byte: not UTF-8"},
      {"\xC3", false, "a UTF-8 sequence cut short"},
      {"a\xC0\xAF", false, "an overlong '/'"},
      {"\xED\xA0\x80.txt", false, "a surrogate encoded on its own"},
      {"\xF4\x90\x80\x80", false, "beyond U+10FFFF"},
      {"\xBF.txt", false, "a lone continuation byte"},
  };
  // EXPECT_EQ keeps the loop running after a failure, so a single run reports every row that
  // disagrees rather than only the first.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidClientPath(c.path), c.ok) << c.path << ": " << c.why << " (" << ClientPathProblem(c.path) << ")";
  }
  // A path of plain letters, valid in every other respect, one character over kMaxClientPath fails
  // on length alone.
  EXPECT_FALSE(IsValidClientPath(std::string(kMaxClientPath + 1, 'a')));
}

// Two names are one file on Windows exactly when FoldCase gives them the same key. Windows
// upper-cases UTF-16 code units through its own table: the simple upper-case mappings of the
// BMP that round-trip (what Wine's and Windows' RtlUpcaseUnicodeChar do).
TEST(EngineClientPath, FoldCaseJoinsTheNamesWindowsJoins) {
  // Each row names two spellings and whether FoldCase must give them one key; the false rows pin
  // down pairs that look alike but must stay apart.
  const struct {
    const char* a;
    const char* b;
    bool same;
    const char* why;
  } cases[] = {
      {"Data\\LEVEL_1.Dat", "data\\level_1.dat", true, "ASCII letters"},
      {"\xC3\x84.txt", "\xC3\xA4.txt", true, "A and a with diaeresis"},
      {"\xCE\xA3", "\xCF\x83", true, "capital and small sigma"},
      {"\xD0\xAF\xD0\x9C", "\xD1\x8F\xD0\xBC", true, "Cyrillic"},
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true, "full-width A and a"},
      {"\xE2\x93\x90", "\xE2\x92\xB6", true, "circled a and A"},
      {"\xC7\x86", "\xC7\x84", true, "dz with caron, small and capital"},
      {"\xCF\x82", "\xCF\x83", false, "final and small sigma: the final one has no mapping of its own"},
      {"\xC4\xB1", "I", false, "dotless i: its upper case I lower-cases to i"},
      {"\xC5\xBF", "s", false, "long s"},
      {"\xC2\xB5", "\xCE\xBC", false, "micro sign and mu"},
      {"\xC7\x85", "\xC7\x84", false, "title-case Dz with caron and its capital"},
      {"\xE2\x84\xAA", "k", false, "the Kelvin sign is upper case already"},
      {"\xC3\x9F", "SS", false, "sharp s has no simple upper case"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false, "Deseret beyond the BMP: each surrogate maps to itself"},
      {"\xC4", "\xE4", false, "Latin-1 bytes are not UTF-8 and are left alone"},
      {"\xE3\x81\x82", "\xE3\x82\xA2", false, "hiragana and katakana a"},
  };
  // Only equality of the two keys is compared, so these rows hold whatever form the keys take, as
  // long as joined names meet and the others part.
  for (const auto& c : cases) {
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << c.why;
  }
  // The exact key is fixed here: letters, the two-byte sequence included, come out upper case, the
  // separator stays, and the stray trailing byte, not valid UTF-8, is kept as it is rather than
  // dropped or replaced.
  EXPECT_EQ(FoldCase("caf\xC3\xA9\\\xFF"), "CAF\xC3\x89\\\xFF") << "upper case, stray bytes kept";
}

}  // namespace
}  // namespace ixo::engine
