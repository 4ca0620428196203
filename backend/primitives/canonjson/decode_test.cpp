#include "backend/primitives/canonjson/decode.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::canonjson {
namespace {

using nlohmann::ordered_json;

TEST(DecodeStrict, KeepsMemberOrderAndAcceptsSurroundingWhiteSpace) {
  const std::string text = " \n\t{\"z\":1,\"a\":[true,null,\"x\\u003c\",{\"m\":{},\"b\":[]}],\"k\":-2.5}\r\n ";
  Result<ordered_json> doc = DecodeStrict(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(Encode(*doc).value(), R"({"z":1,"a":[true,null,"x\u003c",{"m":{},"b":[]}],"k":-2.5})");
  EXPECT_EQ(DecodeStrict("\"top\"").value(), "top");
  EXPECT_EQ(DecodeStrict("7").value(), 7);
}

TEST(DecodeStrict, NumberLiteralsKeptAsWritten) {
  const std::string text =
      "[1.50, -0, 1e2, 10000000000000000000000, -12, 0, 18446744073709551615, 1E+2, "
      "-9223372036854775809, 0.1e-0]";
  Result<ordered_json> kept = DecodeStrict(text, {.keep_number_literals = true});
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(Encode(*kept).value(),
            "[1.50,-0,1e2,10000000000000000000000,-12,0,18446744073709551615,1E+2,"
            "-9223372036854775809,0.1e-0]");
  EXPECT_EQ(RawNumberText((*kept)[0]), "1.50");

  Result<ordered_json> values = DecodeStrict(text);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Encode(*values).value(),
            "[1.5,0,100,1e+22,-12,0,18446744073709551615,100,-9223372036854776000,0.1]");
}

TEST(DecodeStrict, DecodeEncodeDecodeIsStable) {
  const struct {
    const char* text;
    const char* encoded;   // Numbers as values.
    const char* literals;  // Numbers kept as written.
  } cases[] = {
      {"-0", "0", "-0"},
      {"-0.0", "0", "-0.0"},
      {"-0E03", "0", "-0E03"},
      {"-0e-5", "0", "-0e-5"},
      {"0.0", "0", "0.0"},
      {"[-0.0,{\"a\":-0E03},-0]", "[0,{\"a\":0},0]", "[-0.0,{\"a\":-0E03},-0]"},
      {"-1e-400", "0", "-1e-400"},
      {"-2.50", "-2.5", "-2.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "literals kept" : "values");
      const DecodeOptions options{.keep_number_literals = keep};
      Result<ordered_json> first = DecodeStrict(c.text, options);
      ASSERT_TRUE(first.has_value()) << first.error().Text();
      Result<std::string> encoded = Encode(*first);
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ(*encoded, keep ? c.literals : c.encoded);
      Result<ordered_json> second = DecodeStrict(*encoded, options);
      ASSERT_TRUE(second.has_value()) << second.error().Text();
      EXPECT_EQ(Encode(*second).value(), *encoded);
      if (!keep) {
        EXPECT_EQ(*second, *first);
      }
    }
  }
}

TEST(DecodeStrict, SchemaAcceptsWhatItAllows) {
  const Schema schema = Schema::Object({
      {"name"},
      {"list", Schema::Array(Schema::Object({{"x"}}))},
      {"env", Schema::Map(Schema())},
      {"nested", Schema::Object({{"inner"}})},
  });
  const std::string text =
      R"({"list":[{"x":1},{}],"name":"n","env":{"ANY":"1","KEY":{"free":[1]}},"nested":null})";
  Result<ordered_json> doc = DecodeStrict(text, {.schema = schema});
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(Encode(*doc).value(), text);
  EXPECT_TRUE(DecodeStrict("{}", {.schema = schema}).has_value());
}

TEST(DecodeStrict, Refusals) {
  const Schema top = Schema::Object({{"a"}});
  const Schema list = Schema::Object({{"list", Schema::Array(Schema::Object({{"x"}}))}});
  const Schema map = Schema::Map(Schema::Object({{"v"}}));
  const Schema raw = Schema::Object({{"raw"}});
  const Schema kinds = Schema::Object({{"o", Schema::Object({})}, {"l", Schema::Array(Schema())}});
  const struct {
    const char* name;
    std::string text;
    Schema schema;
    const Error* sentinel;
    std::string want;
  } cases[] = {
      {"unknown key", R"({"a":1,"b":2})", top, &ErrUnknownKey, R"(json: unknown key "b" in object at $)"},
      {"unknown key in array element", R"({"list":[{"x":1},{"x":2,"y":3}]})", list, &ErrUnknownKey,
       R"(json: unknown key "y" in object at $.list[1])"},
      {"unknown key in map value", R"({"k1":{"v":1},"k2":{"w":1}})", map, &ErrUnknownKey,
       R"(json: unknown key "w" in object at $.k2)"},
      {"unknown key named with escapes", "{\"a\":1,\"b\\n<\":2}", top, &ErrUnknownKey,
       R"(json: unknown key "b\n<" in object at $)"},
      {"duplicate key", R"({"a":1,"a":1})", top, &ErrDuplicateKey,
       R"(json: duplicate key "a" in object at $)"},
      {"duplicate key nested", R"({"a":[0,{"b":{"c":1,"d":2,"c":1}}]})", Schema(), &ErrDuplicateKey,
       R"(json: duplicate key "c" in object at $.a[1].b)"},
      {"duplicate key under a free field", R"({"raw":{"x":{"y":1,"y":[]}}})", raw, &ErrDuplicateKey,
       R"(json: duplicate key "y" in object at $.raw.x)"},
      {"duplicate escaped spelling", R"({"a":1,"\u0061":2})", Schema(), &ErrDuplicateKey,
       R"(json: duplicate key "a" in object at $)"},
      {"trailing garbage", "{} x", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 3"},
      {"second object", "{}{}", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 2"},
      {"second number", "1 23", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 2"},
      {"letters after number", "123abc", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 3"},
      {"second string", "\"a]\" \"b\"", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 5"},
      {"extra bracket", "[[1],{\"k\":\"}\"}]\n]", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 16"},
      {"comma after literal", "null,", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 4"},
      {"leading zero then digits", "0123", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 1"},
      {"second exponent", "1.5e3e", Schema(), &ErrTrailingData,
       "json: trailing data after the value at offset 5"},
      {"bad UTF-8 in string", "\"a\xFF\"", Schema(), &ErrInvalidUTF8, "json: invalid UTF-8 at offset 2"},
      {"bad UTF-8 in key", "{\"\xC3\x28\":1}", Schema(), &ErrInvalidUTF8,
       "json: invalid UTF-8 at offset 2"},
      {"bad UTF-8 outside strings", "[1,\xFF]", Schema(), &ErrInvalidUTF8,
       "json: invalid UTF-8 at offset 3"},
      {"encoded surrogate", "[\"ok\",\"\xED\xA0\x80\"]", Schema(), &ErrInvalidUTF8,
       "json: invalid UTF-8 at offset 7"},
      {"bad UTF-8 in trailing data", "{} \xC0\x80", Schema(), &ErrInvalidUTF8,
       "json: invalid UTF-8 at offset 3"},
      {"object where array expected", R"({"a":1})", Schema::Array(Schema()), &ErrWrongKind,
       "json: expected an array at $, found object"},
      {"array where object expected", R"({"l":[],"o":[1]})", kinds, &ErrWrongKind,
       "json: expected an object at $.o, found array"},
      {"scalar where array expected", R"({"l":"x"})", kinds, &ErrWrongKind,
       "json: expected an array at $.l, found string"},
      {"wrong kind in array element", R"({"list":[{},7]})", list, &ErrWrongKind,
       "json: expected an object at $.list[1], found number"},
      {"byte order mark", "\xEF\xBB\xBF{}", Schema(), &ErrSyntax,
       "json: syntax error at offset 0: byte order mark before the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ordered_json> doc = DecodeStrict(c.text, {.schema = c.schema});
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(errors::Is(doc.error(), *c.sentinel)) << doc.error().Text();
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

TEST(DecodeStrict, RefuseNullRefusesNullWhereverItStands) {
  const Schema schema = Schema::Object({{"ready", Schema::Object({{"id"}})},
                                        {"list", Schema::Array(Schema())},
                                        {"op"}});
  const struct {
    const char* name;
    std::string text;
    const Error* sentinel;  // Null: accepted.
    std::string want;
  } cases[] = {
      {"member left out", R"({"op":"watch"})", nullptr, ""},
      {"null object member", R"({"op":"watch","ready":null})", &ErrWrongKind,
       "json: expected an object at $.ready, found null"},
      {"null array member", R"({"list":null})", &ErrWrongKind, "json: expected an array at $.list, found null"},
      {"null scalar member", R"({"op":null})", &ErrNullValue, "json: null value at $.op"},
      {"null inside an array", R"({"list":[1,null]})", &ErrNullValue, "json: null value at $.list[1]"},
      {"null nested", R"({"ready":{"id":null}})", &ErrNullValue, "json: null value at $.ready.id"},
      {"null document", "null", &ErrWrongKind, "json: expected an object at $, found null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ordered_json> doc = DecodeStrict(c.text, {.schema = schema, .refuse_null = true});
    // Without the option every case decodes.
    EXPECT_TRUE(DecodeStrict(c.text, {.schema = schema}).has_value());
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(doc.has_value()) << doc.error().Text();
      continue;
    }
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(errors::Is(doc.error(), *c.sentinel)) << doc.error().Text();
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

TEST(DecodeStrict, KeptNumberLiteralsAreNumbersToTheSchema) {
  const Schema schema = Schema::Object({{"n"}, {"o", Schema::Object({})}});
  Result<ordered_json> ok = DecodeStrict(R"({"n":1.50})", {.schema = schema, .keep_number_literals = true});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  Result<ordered_json> wrong = DecodeStrict(R"({"o":1.50})", {.schema = schema, .keep_number_literals = true});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "json: expected an object at $.o, found number");
}

TEST(DecodeStrict, SyntaxErrorsNameTheOffsetAndNotTheContent) {
  const struct {
    const char* name;
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"empty", "", 0},
      {"white space only", "  ", 2},
      {"cut object", "{\"a\":", 5},
      {"trailing comma", "[1,]", 3},
      {"single quotes", "{'a':1}", 1},
      {"comment", "// c\n{}", 0},
      {"leading zero", "[01]", 2},
      {"control character in string", "[\"a\nb\"]", 3},
      {"lone surrogate escape", R"(["\ud800"])", 8},
      {"bad escape holding a secret", R"({"token":"s3cr3t\q"})", 17},
      {"number out of range", "[1e400]", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ordered_json> doc = DecodeStrict(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(errors::Is(doc.error(), ErrSyntax)) << doc.error().Text();
    const std::string text = doc.error().Text();
    const std::string head = fmt::format("json: syntax error at offset {}", c.offset);
    EXPECT_TRUE(text.starts_with(head + ": ") || text.starts_with(head + " while parsing ")) << text;
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
  }
}

TEST(DecodeStrict, SyntaxErrorText) {
  Result<ordered_json> doc = DecodeStrict("[1,]");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Text(),
            "json: syntax error at offset 3 while parsing value: unexpected ']'; expected '[', '{', or a literal");
}

TEST(DecodeStrict, NestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Result<ordered_json> deepest = DecodeStrict(nested(10000));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Text();
  EXPECT_EQ(Encode(*deepest).value(), nested(10000));

  Result<ordered_json> too_deep = DecodeStrict(nested(10001));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(errors::Is(too_deep.error(), ErrSyntax));
  EXPECT_EQ(too_deep.error().Text(), "json: syntax error: nesting deeper than 10000 levels");
}

TEST(DecodeStrict, LargeObjectsKeepOrderAndFindDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  text += "}";
  Result<ordered_json> doc = DecodeStrict(text);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->size(), 50000u);
  EXPECT_EQ(doc->begin().key(), "k0");
  EXPECT_EQ((*doc)["k49999"], 49999);
  Result<ordered_json> dup = DecodeStrict(text.substr(0, text.size() - 1) + ",\"k123\":0}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(errors::Is(dup.error(), ErrDuplicateKey));
}

TEST(DecodeStrict, SchemaListingAKeyTwiceIsABug) {
  EXPECT_THROW(Schema::Object({{"a"}, {"a"}}), Panic);
}

}  // namespace
}  // namespace zolt::canonjson
