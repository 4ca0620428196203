#include "backend/primitives/canonjson/encode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zolt::canonjson {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string MustEncode(const ordered_json& value, const EncodeOptions& options = {}) {
  Result<std::string> out = Encode(value, options);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out.value_or("<error>");
}

TEST(Encode, KeyOrderAsStoredOrSortedByBytes) {
  ordered_json nested = ordered_json::object();
  nested["z"] = 1;
  nested["y"] = 2;
  ordered_json doc = ordered_json::object();
  doc["b"] = 1;
  doc["a"] = ordered_json::array({nested});
  doc["\xC3\xA9"] = true;  // "é": bytes above every ASCII key.
  doc["Z"] = 3;
  doc["ab"] = 4;
  doc[""] = 5;

  EXPECT_EQ(MustEncode(doc), R"({"b":1,"a":[{"z":1,"y":2}],"é":true,"Z":3,"ab":4,"":5})");
  EXPECT_EQ(MustEncode(doc, {.key_order = KeyOrder::kSorted}),
            R"({"":5,"Z":3,"a":[{"y":2,"z":1}],"ab":4,"b":1,"é":true})");

  // A plain json object is a sorted map: both orders give byte order.
  const json plain = json::parse(R"({"b":1,"é":2,"a":{"d":0,"c":0}})");
  for (KeyOrder order : {KeyOrder::kAsStored, KeyOrder::kSorted}) {
    EXPECT_EQ(Encode(plain, {.key_order = order}).value(), R"({"a":{"c":0,"d":0},"b":1,"é":2})");
  }
}

TEST(Encode, StringEscapes) {
  const std::string every_escape = std::string("\"\\\b\f\n\r\t") + std::string(1, '\0') +
                                   "\x01\x1f\x7f<>&\xE2\x80\xA8\xE2\x80\xA9" + "é€😀/'";
  const struct {
    const char* name;
    EncodeOptions options;
    std::string want;
  } cases[] = {
      {"default: html-safe and line separators",
       {},
       R"("\"\\\b\f\n\r\t\u0000\u0001\u001f)" "\x7f" R"(\u003c\u003e\u0026\u2028\u2029é€😀/'")"},
      {"html escaping off keeps the separators escaped",
       {.escape_html = false},
       R"("\"\\\b\f\n\r\t\u0000\u0001\u001f)" "\x7f" R"(<>&\u2028\u2029é€😀/'")"},
      {"separators as bytes",
       {.escape_line_separators = false},
       R"("\"\\\b\f\n\r\t\u0000\u0001\u001f)" "\x7f" R"(\u003c\u003e\u0026)"
       "\xE2\x80\xA8\xE2\x80\xA9" R"(é€😀/'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteString(every_escape, c.options), c.want);
    EXPECT_EQ(MustEncode(ordered_json(every_escape), c.options), c.want);
    // Keys take the same rules.
    EXPECT_EQ(MustEncode(ordered_json{{every_escape, 1}}, c.options), "{" + c.want + ":1}");
  }
}

TEST(Encode, InvalidUtf8BecomesOneReplacementPerBadByte) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"stray byte", "a\xFF" "b", R"("a\ufffdb")"},
      {"continuation alone", "\x80", R"("\ufffd")"},
      {"cut two-byte at end", "x\xC3", R"("x\ufffd")"},
      {"cut three-byte", "\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"overlong NUL", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"F5 lead", "\xF5", R"("\ufffd")"},
      {"valid neighbours kept", "\xC3\xA9\xFF\xF0\x9F\x98\x80", "\"\xC3\xA9\\ufffd\xF0\x9F\x98\x80\""},
      {"genuine U+FFFD stays bytes", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustEncode(ordered_json(c.in)), c.want);
    EXPECT_EQ(MustEncode(ordered_json{{c.in, 0}}), "{" + c.want + ":0}");
  }
}

TEST(Encode, NumbersShortestRoundTrip) {
  const struct {
    const char* name;
    ordered_json value;
    const char* want;
  } cases[] = {
      {"int zero", 0, "0"},
      {"float zero", 0.0, "0"},
      {"negative zero", -0.0, "0"},
      {"one and a half", 1.5, "1.5"},
      {"integral float", 100.0, "100"},
      {"0.1+0.2", 0.1 + 0.2, "0.30000000000000004"},
      {"1e21", 1e21, "1e+21"},
      {"just below 1e21", 1e20, "100000000000000000000"},
      {"2^60 as double pads shortest digits", 1152921504606846976.0, "1152921504606847000"},
      {"1e-7", 1e-7, "1e-7"},
      {"1e-6 is still plain", 1e-6, "0.000001"},
      {"small plain", 0.000123, "0.000123"},
      {"1.5e-10", 1.5e-10, "1.5e-10"},
      {"1.23e-18", 123e-20, "1.23e-18"},
      {"big negative", -1.25e300, "-1.25e+300"},
      {"max double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"min subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"fraction", 12345.678, "12345.678"},
      {"int64 beyond double precision", std::int64_t{123456789012345678}, "123456789012345678"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"negative int", -42, "-42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustEncode(c.value), c.want);
  }
}

TEST(Encode, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(20240229);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = MustEncode(ordered_json(d));
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    // Exponent form exactly outside [1e-6, 1e21), never "e+0x"/"e-0x" padding.
    const double magnitude = std::fabs(d);
    const bool exponent_form = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    ASSERT_EQ(text.find('e') != std::string::npos, exponent_form) << text;
    ASSERT_EQ(text.find("e-0"), std::string::npos) << text;
    ASSERT_EQ(text.find("e+0"), std::string::npos) << text;
  }
}

TEST(Encode, NonFiniteNumbersAreErrors) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ordered_json doc = {{"ok", 1}, {"deep", ordered_json::array({1, c.value})}};
    Result<std::string> out = Encode(doc);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(errors::Is(out.error(), ErrNotFinite));
    EXPECT_EQ(out.error().Text(), c.text);
    EXPECT_FALSE(Encode(json(doc)).has_value());
  }
}

TEST(Encode, RawNumbersPassThroughAsWritten) {
  const char* literals[] = {"1.50", "-0", "1e400", "123456789012345678901234567890", "1E+2", "0.10e-0"};
  ordered_json list = ordered_json::array();
  std::string want = "[";
  for (const char* literal : literals) {
    Result<ordered_json> node = RawNumber(literal);
    ASSERT_TRUE(node.has_value()) << literal;
    EXPECT_EQ(RawNumberText(*node), std::string_view(literal));
    list.push_back(*node);
    want += std::string(want.size() > 1 ? "," : "") + literal;
  }
  want += "]";
  EXPECT_EQ(MustEncode(list), want);
  // Also inside a plain json document.
  json plain = json::object();
  plain["n"] = json(*RawNumber("2.500"));
  EXPECT_EQ(RawNumberText(plain["n"]), "2.500");
  EXPECT_EQ(Encode(plain).value(), R"({"n":2.500})");

  EXPECT_EQ(RawNumberText(ordered_json(1.5)), std::nullopt);
  EXPECT_EQ(RawNumberText(ordered_json::binary({'1'})), std::nullopt);
}

TEST(Encode, RawNumberRefusesWhatIsNotAJsonNumber) {
  for (const char* bad : {"", "-", "+1", "01", "-01", "1.", ".5", "1e", "1e+", "NaN", "Infinity",
                          "0x10", " 1", "1 ", "1.5.2", "1e5e5", "--1", "1,5"}) {
    SCOPED_TRACE(bad);
    Result<ordered_json> node = RawNumber(bad);
    ASSERT_FALSE(node.has_value());
    EXPECT_TRUE(errors::Is(node.error(), ErrInvalidNumber));
    EXPECT_EQ(node.error().Text(), std::string("json: invalid number literal ") + QuoteString(bad));
  }
}

TEST(Encode, RefusesBinaryAndTamperedRawNumbers) {
  Result<std::string> binary = Encode(ordered_json::array({ordered_json::binary({1, 2, 3})}));
  ASSERT_FALSE(binary.has_value());
  EXPECT_TRUE(errors::Is(binary.error(), ErrUnsupportedValue));

  // A raw node whose bytes were changed after the check must not reach the output.
  ordered_json tampered = *RawNumber("1");
  tampered.get_binary().push_back('}');
  Result<std::string> out = Encode(ordered_json::array({tampered}));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(errors::Is(out.error(), ErrInvalidNumber));
}

TEST(Encode, IndentedLayout) {
  ordered_json doc = ordered_json::object();
  doc["a"] = ordered_json::array({1, ordered_json{{"b", nullptr}}});
  doc["c"] = ordered_json::object();
  doc["d"] = ordered_json::array();
  doc["<"] = "&";
  const struct {
    const char* name;
    Indent indent;
    KeyOrder order;
    const char* want;
  } cases[] = {
      {"two spaces", {}, KeyOrder::kAsStored,
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": [],\n"
       "  \"\\u003c\": \"\\u0026\"\n}"},
      {"prefix and tab, sorted", {.prefix = "  ", .unit = "\t"}, KeyOrder::kSorted,
       "{\n  \t\"\\u003c\": \"\\u0026\",\n  \t\"a\": [\n  \t\t1,\n  \t\t{\n  \t\t\t\"b\": null\n"
       "  \t\t}\n  \t],\n  \t\"c\": {},\n  \t\"d\": []\n  }"},
      {"empty unit still breaks lines", {.prefix = "", .unit = ""}, KeyOrder::kAsStored,
       "{\n\"a\": [\n1,\n{\n\"b\": null\n}\n],\n\"c\": {},\n\"d\": [],\n\"\\u003c\": \"\\u0026\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustEncode(doc, {.key_order = c.order, .indent = c.indent}), c.want);
  }
  EXPECT_EQ(MustEncode(ordered_json(7), {.indent = Indent{}}), "7");
}

TEST(Encode, DeepValuesDoNotExhaustTheStack) {
  constexpr std::size_t kDepth = 200000;
  ordered_json doc = ordered_json::array();
  ordered_json* inner = &doc;
  for (std::size_t i = 1; i < kDepth; ++i) {
    inner->push_back(ordered_json::object());
    inner = &(*inner)[0];
    (*inner)["k"] = ordered_json::array();
    inner = &(*inner)["k"];
  }
  const std::string out = MustEncode(doc);
  EXPECT_EQ(out.size(), 2 + (kDepth - 1) * std::string_view(R"({"k":[]})").size());
  EXPECT_TRUE(out.starts_with(R"([{"k":[{"k":[)"));
  EXPECT_TRUE(out.ends_with("]}]}]"));
}

TEST(Encode, Literals) {
  EXPECT_EQ(MustEncode(ordered_json::array({true, false, nullptr, "", ordered_json::object()})),
            R"([true,false,null,"",{}])");
}

}  // namespace
}  // namespace zolt::canonjson
