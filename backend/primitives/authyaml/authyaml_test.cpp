#include "backend/primitives/authyaml/authyaml.h"

#include <gtest/gtest.h>

namespace zolt::authyaml {
namespace {

TEST(AuthEntries, KeyCountCountsBaseNamesAndInstanceKeys) {
  const struct {
    const char* name;
    std::vector<std::string> keys;
    std::size_t want;
  } cases[] = {
      {"plain, its instance, another plain", {"openai", "openai.instances.work", "anthropic"}, 3},
      {"instance key alone", {"openai.instances.work"}, 2},
      {"empty instance name is a plain key", {"openai.instances."}, 1},
      {"empty base name is a plain key", {".instances.work"}, 1},
      {"two instances of one base", {"a.instances.x", "a.instances.y"}, 3},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyCount(c.keys), c.want);
  }
  EXPECT_EQ(SplitInstanceKey("a.instances.b.instances.c").value_or(""), "a");
}

TEST(AuthEntries, EntryCountOfFiles) {
  const struct {
    const char* name;
    bool json;
    const char* text;
    std::optional<std::size_t> want;  // nullopt: a decoding error.
  } cases[] = {
      {"yaml entry with two instances", false, "openai:\n  apiKey: k\n  instances:\n    a: {}\n    b: {}\n", 3},
      {"yaml entry that is a text", false, "openai: sk-123\n", std::nullopt},
      {"empty yaml", false, "", 0},
      {"yaml instances not a mapping", false, "openai:\n  instances: [a]\n", std::nullopt},
      {"yaml top level a list", false, "- a\n", std::nullopt},
      {"yaml null entry counts its key", false, "openai:\n", 1},
      {"json with instance keys", true, R"({"p":{},"p.instances.w":{},"q":{"instances":{"x":1}}})", 4},
      {"empty json", true, "", std::nullopt},
      {"json entry that is a number", true, R"({"p":1})", std::nullopt},
      {"json broken", true, R"({"p":)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::size_t> got = c.json ? EntryCountJSON(c.text) : EntryCountYAML(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

}  // namespace
}  // namespace zolt::authyaml
