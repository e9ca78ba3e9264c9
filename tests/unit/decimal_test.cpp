/*
 * Checks ParseAtoi, which reads a number from a character range the way atoi reads a string. It
 * skips leading white space, takes one optional sign, then digits up to the first other character.
 * Values past the int32 limits saturate instead of overflowing. The second test shows that the end
 * pointer, not a NUL, bounds the reading.
 */
#include "decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace ixo {
namespace {

struct AtoiCase {
  const char* text;
  int32_t value;
  const char* why;
};

TEST(ParseAtoi, ReadsLikeAtoi) {
  const AtoiCase cases[] = {
      {"1022", 1022, "digits"},
      {"", 0, "nothing"},
      {" \t\n\v\f\r42", 42, "every white space character is skipped"},
      {"-42", -42, "minus"},
      {"+42", 42, "plus"},
      {"--4", 0, "one sign only"},
      {"- 4", 0, "no blank between sign and digits"},
      {"4 2", 4, "digits up to the first other character"},
      {"0x1A", 0, "no hexadecimal"},
      {"007", 7, "leading zeros"},
      {"2147483647", INT32_MAX, "the largest value"},
      {"-2147483648", INT32_MIN, "the smallest value"},
      {"2147483648", INT32_MAX, "one past the largest saturates"},
      {"-2147483649", INT32_MIN, "one past the smallest saturates"},
      {"99999999999999999999999999", INT32_MAX, "far past the range: no wrap, no undefined behaviour"},
  };
  for (const AtoiCase& c : cases) EXPECT_EQ(ParseAtoi(c.text, c.text + std::strlen(c.text)), c.value) << c.why;
}

TEST(ParseAtoi, StopsAtTheGivenEnd) {
  const char text[] = "12345";
  // Only "12" lies inside the range, so the digits behind it are never read; an empty range gives
  // 0.
  EXPECT_EQ(ParseAtoi(text, text + 2), 12);
  EXPECT_EQ(ParseAtoi(text, text), 0);
  const char blanks[] = "   7";
  EXPECT_EQ(ParseAtoi(blanks, blanks + 3), 0) << "white space up to the end, no digit";
}

}  // namespace
}  // namespace ixo
