#include "backend/adapters/redact/replace_all.h"

#include <re2/re2.h>

#include <string>

#include <gtest/gtest.h>

namespace zolt::redact::internal {
namespace {

TEST(ReplaceAll, ReplacesNonOverlappingMatchesLeftToRight) {
  const struct {
    const char* name;
    std::string pattern;
    std::string text;
    std::string rewrite;
    std::string out;
  } cases[] = {
      {"empty match after a match is skipped", "a*", "baaac", "-", "-b-c-"},
      {"groups and a missing group", "(k)=(v)?", "k=v k=", "${2}${1}${9}", "vk k"},
      {"word boundary sees text before the search point", R"(\bab)", "abab ab", "X", "Xab X"},
      {"invalid bytes are kept outside matches", "x", "\xff" "x\xfe", "y", "\xff" "y\xfe"},
      {"an invalid byte inside a match is replaced with it", "a[^ ]+", "a\xff" "b c", "Z", "Z c"},
      {"group text keeps its invalid bytes", "<([^>]*)>", "<\xfe\xff>", "[${1}]", "[\xfe\xff]"},
      {"no match returns the text", "q", "abc", "-", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const re2::RE2 re(c.pattern);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(ReplaceAll(re, c.text, c.rewrite), c.out);
  }
}

}  // namespace
}  // namespace zolt::redact::internal
