#include "backend/primitives/ascii/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace zolt::ascii {
namespace {

TEST(TrimSpace, RemovesOnlyAsciiWhiteSpace) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\t a b \r\n", "a b"},
      {"\xc2\xa0x", "\xc2\xa0x"},  // A leading no-break space stays.
      {"x\xe3\x80\x80", "x\xe3\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

TEST(Lower, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(Lower(""), "");
  EXPECT_EQ(Lower("AZaz09@[`{-"), "azaz09@[`{-");
  // Non-ASCII bytes stay as they are, capitals included.
  EXPECT_EQ(Lower("\xc3\x84X\xff"), "\xc3\x84x\xff");
}

TEST(EqualFold, IgnoresOnlyAsciiCase) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"ABCDEF0123", "abcdef0123", true},
      {"abc", "abcd", false},
      {"@", "`", false},                  // One apart from 'A' and 'a', not letters.
      {"\xc3\x84", "\xc3\xa4", false},    // Non-ASCII capitals do not fold.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zolt::ascii
