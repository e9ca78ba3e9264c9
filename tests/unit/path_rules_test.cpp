/*
 * Checks by table the path helpers in path_rules.h. NormalizeFolderPath rewrites a buffer in
 * place, turning every slash into a backslash and dropping exactly one trailing separator.
 * JoinPath writes folder, one backslash and name into a bounded buffer. Each row carries its
 * reason, which is streamed into the failure message so a broken row names itself.
 */
#include "path_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ixo {
namespace {

struct NormalizeCase {
  const char* in;
  const char* out;
  const char* why;
};

TEST(NormalizeFolderPath, Table) {
  const NormalizeCase cases[] = {
      {"D:/Apps/Client/", "D:\\Apps\\Client", "slashes become backslashes, trailing one dropped"},
      {"C:\\", "C:", "the root loses its backslash"},
      {"D:\\Apps\\Client", "D:\\Apps\\Client", "no separator at the end: unchanged"},
      {"", "", "empty stays empty"},
      {"D:\\Apps\\", "D:\\Apps", "one trailing backslash removed"},
      {"D:\\Apps/", "D:\\Apps", "one trailing slash removed"},
      {"D:\\Apps\\\\", "D:\\Apps\\", "two trailing separators: only the last goes"},
      {"D:\\Apps//", "D:\\Apps\\", "two trailing slashes: one stays, as a backslash"},
      {"/", "", "a lone separator"},
  };
  for (const NormalizeCase& c : cases) {
    char buf[260];
    // NormalizeFolderPath edits in place, so each input is first copied into a writable 260-byte
    // buffer that every row fits.
    std::strcpy(buf, c.in);
    NormalizeFolderPath(buf);
    EXPECT_STREQ(buf, c.out) << c.why;
  }
}

struct JoinCase {
  const char* folder;
  const char* name;
  const char* out;
  const char* why;
};

TEST(JoinPath, Table) {
  const JoinCase cases[] = {
      {"D:\\Apps\\Client", "tolm.dll", "D:\\Apps\\Client\\tolm.dll", "plain join"},
      {"D:\\Apps\\Client\\", "boot.ini", "D:\\Apps\\Client\\boot.ini", "trailing backslash not doubled"},
      {"D:/Apps/Client/", "cache", "D:/Apps/Client\\cache", "trailing slash replaced, inner ones kept"},
      {"C:", "patch_log.log", "C:\\patch_log.log", "a drive alone"},
      {"D:\\x", "\\name", "D:\\x\\\\name", "a name starting with a backslash is not shortened"},
      {"D:\\x", "a/b", "D:\\x\\a/b", "slashes in the name stay"},
      {"", "tolm.dll", "tolm.dll", "an empty folder yields the name alone"},
  };
  // Unlike NormalizeFolderPath, JoinPath converts no inner slashes: only a trailing separator of
  // the folder gives way to the single backslash, and the name is appended exactly as given.
  for (const JoinCase& c : cases) {
    char out[260];
    ASSERT_TRUE(JoinPath(out, c.folder, c.name)) << c.why;
    EXPECT_STREQ(out, c.out) << c.why;
  }
}

// Output and folder may be one buffer, so the folder text must still be read correctly while the
// result is written over it; each folder form must match the two-buffer result.
TEST(JoinPath, InPlaceMatchesTwoBuffers) {
  for (const char* folder : {"C:\\Program Files", "C:\\Program Files\\", "C:/Program Files/", "C:"}) {
    char separate[260];
    ASSERT_TRUE(JoinPath(separate, folder, "Vantor\\IXO"));
    char inPlace[260];
    std::strcpy(inPlace, folder);
    ASSERT_TRUE(JoinPath(inPlace, inPlace, "Vantor\\IXO"));
    EXPECT_STREQ(inPlace, separate) << folder;
  }
}

// 250 'a' + one backslash + "tolm.dll" (8) is 259 characters plus NUL, exactly 260 bytes;
// "boot.inix" (9) needs 261, so the join fails and leaves an empty string rather than a truncated
// path. A one-byte buffer holds only the NUL, so even "" joined with "x" is refused.
TEST(JoinPath, RefusesWhatDoesNotFitInsteadOfCutting) {
  const std::string folder(250, 'a');
  char out[260];
  EXPECT_TRUE(JoinPath(out, folder.c_str(), "tolm.dll"));  // 250 + 1 + 8 = 259 characters
  EXPECT_EQ(std::strlen(out), 259u);
  EXPECT_FALSE(JoinPath(out, folder.c_str(), "boot.inix"));  // 260 characters do not fit
  EXPECT_STREQ(out, "");
  char tiny[1];
  EXPECT_FALSE(JoinPath(tiny, sizeof tiny, "", "x"));
}

}  // namespace
}  // namespace ixo
