#include "backend/primitives/utf8/utf8.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace zolt::utf8 {
namespace {

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceCharacterAtTheEnds) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xc2\xa0 x y\xe3\x80\x80\t", "x y"},
      {"\xe2\x80\x8a" "a" "\xe2\x80\xa8", "a"},
      {"\xc2\xa0", ""},
      {"a\xff", "a\xff"},       // An invalid byte is not white space.
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.out);
  }
}

TEST(CharCount, CountsCharactersAndEachInvalidByte) {
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe4\xb8\xad\xe6\x96\x87", 2},  // Two CJK characters, six bytes.
      {"\xff\xfe", 2},
      {"\xe4\xb8", 2},                  // A cut-short sequence: each byte alone.
      {"\xf0\x9f\x98\x80!", 2},
      {"\xed\xa0\x80", 3},              // An encoded surrogate is not valid.
      {"\xc0\xaf", 2},                  // Overlong.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CharCount(c.text), c.count);
  }
}

TEST(DecodeRune, ReadsOneCharacterOrOneInvalidByte) {
  const struct {
    std::string in;
    char32_t rune;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"", 0, 0, false},
      {"A", 'A', 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},
      {"\xe0\x80\xaf", kReplacementChar, 1, false},
      {"\x80", kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.valid, c.valid);
  }
  EXPECT_TRUE(ValidUTF8("\xe4\xb8\xad x"));
  EXPECT_FALSE(ValidUTF8("ok\xc3"));
}

}  // namespace
TEST(AppendRune, WritesWhatDecodeRuneReads) {
  for (const char32_t rune : {U'\0', U'A', U'\x7f', U'\x80', U'\u00e9', U'\u07ff', U'\u0800', U'\uffff',
                              U'\U00010000', U'\U0001f600', U'\U0010ffff'}) {
    std::string out = "x";
    AppendRune(out, rune);
    const DecodedRune decoded = DecodeRune(std::string_view(out).substr(1));
    EXPECT_TRUE(decoded.valid) << static_cast<std::uint32_t>(rune);
    EXPECT_EQ(decoded.rune, rune);
    EXPECT_EQ(decoded.length, out.size() - 1);
  }
}

}  // namespace zolt::utf8
