#include "backend/adapters/textutil/textutil.h"

#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/textutil/quote.h"
#include "backend/adapters/textutil/utf8.h"

namespace zolt::textutil {
namespace {

bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RandomHex, GivesTwoLowerHexCharactersPerByte) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{32}}) {
    SCOPED_TRACE(n);
    Result<std::string> hex = RandomHex(n);
    ASSERT_TRUE(hex.has_value()) << hex.error().Text();
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_TRUE(IsLowerHex(*hex)) << *hex;
  }
  // 16 random bytes colliding would mean the source is not random at all.
  EXPECT_NE(RandomHex(16).value(), RandomHex(16).value());
}

TEST(RandomHex, UsesTheReplacedSourceAndReturnsItsError) {
  SetRandomSourceForTest([](std::span<std::uint8_t> out) -> Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i * 0x11);
    return Ok();
  });
  EXPECT_EQ(RandomHex(4).value(), "a0b1c2d3");

  const Error broken = errors::New("entropy pool gone");
  SetRandomSourceForTest([&](std::span<std::uint8_t>) -> Result<void> { return Fail(broken); });
  Result<std::string> failed = RandomHex(4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::Is(failed.error(), broken));

  SetRandomSourceForTest(nullptr);
  EXPECT_TRUE(RandomHex(4).has_value());
}

TEST(GenWeixinID, Gives32LowerHexCharacters) {
  const std::string a = GenWeixinID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(IsLowerHex(a)) << a;
  EXPECT_NE(a, GenWeixinID());
}

TEST(NowMillis, FollowsTheSystemClockUntilReplaced) {
  const auto millis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = millis();
  const std::int64_t now = NowMillis();
  const std::int64_t after = millis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  SetNowMillisForTest([] { return std::int64_t{1'700'000'000'123}; });
  EXPECT_EQ(NowMillis(), 1'700'000'000'123);
  SetNowMillisForTest(nullptr);
  EXPECT_GE(NowMillis(), after);
}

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

TEST(AsciiLower, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(AsciiLower(""), "");
  EXPECT_EQ(AsciiLower("AZaz09@[`{-"), "azaz09@[`{-");
  // Non-ASCII bytes stay as they are, capitals included.
  EXPECT_EQ(AsciiLower("\xc3\x84X\xff"), "\xc3\x84x\xff");
}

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

TEST(EnvOr, TakesANonEmptyValueUntrimmed) {
  const char* name = "ZOLT_TEXTUTIL_TEST_VAR";
  ::unsetenv(name);
  EXPECT_EQ(EnvOr(name, "fallback"), "fallback");
  ::setenv(name, "", 1);
  EXPECT_EQ(EnvOr(name, "fallback"), "fallback");
  ::setenv(name, "  value ", 1);
  EXPECT_EQ(EnvOr(name, "fallback"), "  value ");
  ::unsetenv(name);
}

TEST(ValidIconToken, IsTheIconKeyCheck) {
  EXPECT_TRUE(ValidIconToken("robot:blue"));
  EXPECT_FALSE(ValidIconToken("robot:"));
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"\xc2\xa0", R"("\u00a0")"},          // No-break space is not printable here.
      {"\xe2\x80\x8b", R"("\u200b")"},      // Zero-width space (a format character).
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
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
}  // namespace zolt::textutil
