#include "backend/primitives/settingslock/settings_json.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zolt::settingslock::internal {
namespace {

TEST(SettingsJson, RootObjectTest) {
  const struct {
    const char* name;
    std::string text;
    bool object;
  } cases[] = {
      {"empty object", "{}", true},
      {"object in white space", " \n{\"a\": [1, {\"b\": null}], \"c\": \"x\\u00e9\"}\r\n\t", true},
      {"empty text", "", false},
      {"null", "null", false},
      {"array", "[]", false},
      {"string", "\"{}\"", false},
      {"two objects", "{}{}", false},
      {"trailing garbage", "{\"a\":1}x", false},
      {"cut off", "{\"a\":", false},
      {"missing value", "{\"a\":}", false},
      {"trailing comma", "{\"a\":1,}", false},
      {"bad escape", "{\"a\":\"\\x\"}", false},
      {"raw control character", "{\"a\":\"\x01\"}", false},
      {"leading zero", "{\"a\":01}", false},
      {"bare fraction", "{\"a\":1.}", false},
      {"deep nesting", "{\"a\":" + std::string(9000, '[') + std::string(9000, ']') + "}", true},
      {"nesting too deep", "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSettingsObject(c.text), c.object);
  }
}

TEST(SettingsJson, RepairKeepsTheFirstObjectOnly) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> repaired;
  } cases[] = {
      {"garbage tail of an older, longer object",
       "{\"b\": 1, \"a\": {\"y\": [1, 2], \"x\": \"<&>\"}}ld\": 3}\n",
       "{\n  \"a\": {\n    \"y\": [\n      1,\n      2\n    ],\n    \"x\": \"\\u003c\\u0026\\u003e\"\n  },\n"
       "  \"b\": 1\n}\n"},
      {"cut-off second object", "{\"a\":1}{\"b\":", "{\n  \"a\": 1\n}\n"},
      {"duplicates: last wins; literals and empties kept",
       "{\"n\": 1.50e+3, \"a\": 1, \"a\": 2, \"o\": {}, \"l\": [ ]} ]",
       "{\n  \"a\": 2,\n  \"l\": [],\n  \"n\": 1.50e+3,\n  \"o\": {}\n}\n"},
      {"keys decoded, then written again", "{\"\\u00e9\": 1, \"a\\u003cb\": 2, \"\\ud83d\\ude00\": 3}}",
       "{\n  \"a\\u003cb\": 2,\n  \"\xc3\xa9\": 1,\n  \"\xf0\x9f\x98\x80\": 3\n}\n"},
      {"line separator and escapes in values", "{\"s\": \"a\xe2\x80\xa8\\\"b\\n\"} x",
       "{\n  \"s\": \"a\\u2028\\\"b\\n\"\n}\n"},
      {"empty object", "{}}}", "{}\n"},
      {"two complete objects", "{\"a\":1}{\"b\":2}", std::nullopt},
      {"object then a number", "{\"a\":1} 5", std::nullopt},
      {"object then a literal", "{\"a\":1}\ntrue", std::nullopt},
      {"array first", "[1]x", std::nullopt},
      {"null first", "null x", std::nullopt},
      {"cut-off first object", "{\"a\": [1, 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepairFirstObject(c.text), c.repaired);
    if (c.repaired) {
      EXPECT_TRUE(IsSettingsObject(*c.repaired));
    }
  }
}

TEST(SettingsJson, RepairOfDeepNestingStaysNearTheSizeOfItsInput) {
  const auto nest = [](std::string_view open, std::string_view inner, std::string_view close, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"lists ten thousand deep, then garbage", "{\"a\":" + nest("[", "1", "]", 9999) + "}garbage"},
      {"objects ten thousand deep, then garbage", "{\"a\":" + nest("{\"k\":", "1", "}", 9999) + "}x"},
      {"lists two thousand deep, white space and a cut-off value",
       "{\"a\": " + nest("[ ", "[1, 2]", " ]", 2000) + "}\n{\"b\":"},
      {"a wide list a few levels down", "{\"a\":[[[[" + std::string(2000, '1') + "]]]]}]"},
      {"many short elements four levels down",
       [] {
         std::string wide = "{\"a\":[[[[0";
         for (int i = 0; i < 5000; ++i) wide += ",0";
         return wide + "]]]]}}";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repaired = RepairFirstObject(c.text);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_LE(repaired->size(), 6 * c.text.size());
    EXPECT_TRUE(IsSettingsObject(*repaired));
    EXPECT_EQ(RepairFirstObject(*repaired), repaired);
  }
}

TEST(SettingsJson, RepairedTextRepairsToItself) {
  const struct {
    const char* name;
    std::string text;
    std::string repaired;
  } cases[] = {
      {"invalid byte in a key", "{\"\xff\":1}x", "{\n  \"\xef\xbf\xbd\": 1\n}\n"},
      {"invalid byte in a value", "{\"a\":\"\xff\"}x", "{\n  \"a\": \"\xef\xbf\xbd\"\n}\n"},
      {"invalid bytes in a nested key and value", "{\"a\":{\"k\xc3\":[\"\xe2\x82\"]}}x",
       "{\n  \"a\": {\n    \"k\xef\xbf\xbd\": [\n      \"\xef\xbf\xbd\xef\xbf\xbd\"\n    ]\n  }\n}\n"},
      {"overlong form and surrogate bytes", "{\"\xc0\xaf\":\"\xed\xa0\x80\"} ]",
       "{\n  \"\xef\xbf\xbd\xef\xbf\xbd\": \"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"\n}\n"},
      {"valid UTF-8 kept", "{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}}", "{\n  \"\xc3\xa9\": \"\xf0\x9f\x98\x80\"\n}\n"},
      {"escaped replacement and lone surrogate in a key", "{\"\\ufffd\\ud800\":1}x",
       "{\n  \"\xef\xbf\xbd\xef\xbf\xbd\": 1\n}\n"},
      {"escapes in values kept as written", "{\"a\":\"\\ud800\\u00e9<\"}x",
       "{\n  \"a\": \"\\ud800\\u00e9\\u003c\"\n}\n"},
      {"line separator in a key", "{\"\xe2\x80\xa8\":1}x", "{\n  \"\\u2028\": 1\n}\n"},
      {"nested deeper than the layout", "{\"a\":[[[[[1,{\"b\":2}]]]]]}x",
       "{\n  \"a\": [\n    [\n      [\n        [[1,{\"b\":2}]]\n      ]\n    ]\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto once = RepairFirstObject(c.text);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(*once, c.repaired);
    EXPECT_EQ(RepairFirstObject(*once), once);
  }
}

}  // namespace
}  // namespace zolt::settingslock::internal
