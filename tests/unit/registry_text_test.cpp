/*
 * Tests two helpers for registry text. RegistryValueText copies a raw value of a given byte size
 * into a bounded char buffer, ending it at the first NUL or adding one, and fails when no
 * terminator fits. CutUninstallString trims an uninstall command to its folder by dropping a fixed
 * number of trailing characters.
 */
#include "registry_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ixo {
namespace {

struct ValueCase {
  std::string bytes;  // what the registry handed back, its size included
  size_t bufferSize;
  bool ok;
  const char* text;
  const char* why;
};

TEST(RegistryValueText, Table) {
  const ValueCase cases[] = {
      {std::string("D:\\IXO\\uninstall.exe\0", 21), 260, true, "D:\\IXO\\uninstall.exe", "stored with its NUL"},
      {"D:\\IXO\\uninstall.exe", 260, true, "D:\\IXO\\uninstall.exe", "stored without its NUL: terminated here"},
      {std::string("D:\\IXO\0junk", 11), 260, true, "D:\\IXO", "the text ends at the first NUL"},
      {"", 260, true, "", "an empty value"},
      {std::string(259, 'a'), 260, true, nullptr, "259 characters without NUL still fit"},
      {std::string(260, 'a'), 260, false, "", "260 characters without NUL leave no room for one"},
      {std::string(259, 'a') + '\0', 260, true, nullptr, "the largest value with its NUL"},
  };
  for (const ValueCase& c : cases) {
    char out[260];
    // Filling out with a known text first shows what a call leaves behind: the refused
    // 260-character value expects "", so failure empties the buffer instead of leaving it as it
    // was.
    std::strcpy(out, "untouched");
    EXPECT_EQ(RegistryValueText(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), out,
                                c.bufferSize),
              c.ok)
        << c.why;
    // A null expected text means 259 'a' characters, too long to spell out in the table.
    EXPECT_STREQ(out, c.text ? c.text : std::string(259, 'a').c_str()) << c.why;
  }
}

struct CutCase {
  const char* value;
  bool cut;
  const char* folder;
  const char* why;
};

TEST(CutUninstallString, Table) {
  const CutCase cases[] = {
      {"D:\\Apps\\IXO\\uninstall.exe", true, "D:\\Apps\\IXO\\", "a 13-character file name leaves the folder"},
      {"D:\\Apps\\IXO\\uninst.exe", true, "D:\\Apps\\I", "a shorter file name loses part of the folder"},
      {"D:\\Apps\\IXO\\uninstaller.exe", true, "D:\\Apps\\IXO\\un", "a longer one leaves part of the name"},
      {"\"D:\\Apps\\IXO\\uninstall.exe\"", true, "\"D:\\Apps\\IXO\\u",
       "quotes are not recognised: the opening one stays"},
      {"uninstall.exe", true, "", "exactly 13 characters leave an empty folder"},
      {"ninstall.exe", false, "ninstall.exe", "fewer than 13 characters name no folder: left as it was"},
      {"", false, "", "an empty value"},
  };
  for (const CutCase& c : cases) {
    char text[260];
    std::strcpy(text, c.value);
    EXPECT_EQ(CutUninstallString(text), c.cut) << c.why;
    EXPECT_STREQ(text, c.folder) << c.why;
  }
}

}  // namespace
}  // namespace ixo
