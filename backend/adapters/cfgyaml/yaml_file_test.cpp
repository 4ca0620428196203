#include "backend/adapters/cfgyaml/yaml_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/primitives/datafile/datafile.h"
#include "testsupport/temp_home.h"

namespace zolt::cfgyaml {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class YAMLFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("ZOLT_CONFIG_STORE_MAX_BYTES");
    ::unsetenv("ZOLT_MAX_CONFIG_STORE_ENTRIES");
  }
  std::optional<Json> Read(std::string_view content) {
    return ReadYAMLFile(home_.Write("config.yaml", content));
  }
  testsupport::TempHome home_;
};

TEST_F(YAMLFileTest, ScalarsReadByTheirForm) {
  const auto m = Read(R"(
text: hello
quoted_number: "12"
single_quoted: 'true'
explicit_text: !!str 12
number: 12
negative: -3
hex: 0x1F
float: 2.5
exponent: 1e3
yes_word: yes
bool: true
Bool: False
null_word: null
tilde: ~
empty:
list: [a, 1, "2"]
nested: {k: v}
)");
  ASSERT_TRUE(m.has_value());
  const Json want = {{"text", "hello"},
                     {"quoted_number", "12"},
                     {"single_quoted", "true"},
                     {"explicit_text", "12"},
                     {"number", 12.0},
                     {"negative", -3.0},
                     {"hex", 31.0},
                     {"float", 2.5},
                     {"exponent", 1000.0},
                     {"yes_word", "yes"},
                     {"bool", true},
                     {"Bool", false},
                     {"null_word", nullptr},
                     {"tilde", nullptr},
                     {"empty", nullptr},
                     {"list", Json::array({"a", 1.0, "2"})},
                     {"nested", {{"k", "v"}}}};
  EXPECT_EQ(*m, want) << m->dump();
  const auto inf = Read("x: .inf\ny: .nan\n");
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(inf->at("x").get<double>()));
  EXPECT_TRUE(std::isnan(inf->at("y").get<double>()));
}

TEST_F(YAMLFileTest, AnythingButAMappingWithinBudgetReadsAsNothing) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"blank", "  \n\t\n"},
      {"a sequence", "- a\n- b\n"},
      {"a scalar", "just text\n"},
      {"malformed", "a: [unclosed\n"},
      {"a key defined twice", "a: 1\na: 2\n"},
      {"a key that is a mapping", "? {a: 1}\n: x\n"},
      {"an alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.content), std::nullopt);
  }
  EXPECT_EQ(ReadYAMLFile(home_.agent_home() / "missing.yaml"), std::nullopt);
  fs::create_directories(home_.agent_home() / "dir.yaml");
  EXPECT_EQ(ReadYAMLFile(home_.agent_home() / "dir.yaml"), std::nullopt);
}

TEST_F(YAMLFileTest, BudgetsBoundBytesAndTopLevelKeys) {
  ::setenv("ZOLT_CONFIG_STORE_MAX_BYTES", "20", 1);
  EXPECT_TRUE(Read("a: 1\nb: 2\n").has_value());
  EXPECT_EQ(Read("a: 1\nb: 2\nc: 3\nd: 4\ne: 5\n"), std::nullopt);  // 25 bytes
  ::unsetenv("ZOLT_CONFIG_STORE_MAX_BYTES");

  ::setenv("ZOLT_MAX_CONFIG_STORE_ENTRIES", "2", 1);
  EXPECT_TRUE(Read("a: 1\nb: {x: 1, y: 2, z: 3}\n").has_value());  // Only top-level keys count.
  EXPECT_EQ(Read("a: 1\nb: 2\nc: 3\n"), std::nullopt);
}

TEST_F(YAMLFileTest, ReadWithTheCallersOpen) {
  const fs::path real = home_.Write("hosts.yml", "github.com:\n  user: octo\n");
  std::vector<fs::path> asked;
  const auto m = ReadYAMLFileWith(
      [&](const fs::path& path) {
        asked.push_back(path);
        return datafile::Open(real);
      },
      home_.agent_home() / "named.yml");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(YAMLNestedString(*m, "github.com", "user"), "octo");
  EXPECT_EQ(asked, std::vector<fs::path>{home_.agent_home() / "named.yml"});
}

TEST_F(YAMLFileTest, GettersTakeOnlyTexts) {
  const Json m = {{"slack", {{"token", "  xoxb  "},
                             {"port", 9700.0},
                             {"on", true},
                             {"instances", {{"work", {{"token", " w "}, {"n", 1.0}}}, {"text", "x"}}}}},
                  {"top", "value"},
                  {"list", Json::array({"a"})}};
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"top text", YAMLString(m, "top"), "value"},
      {"trimmed", YAMLNestedString(m, "slack", "token"), "xoxb"},
      {"number", YAMLNestedString(m, "slack", "port"), ""},
      {"boolean", YAMLNestedString(m, "slack", "on"), ""},
      {"missing key", YAMLNestedString(m, "slack", "none"), ""},
      {"section not an object", YAMLNestedString(m, "top", "x"), ""},
      {"list section", YAMLNestedString(m, "list", "0"), ""},
      {"missing section", YAMLNestedString(m, "teams", "token"), ""},
      {"instance field", YAMLInstanceField(m, "slack", "work", "token"), "w"},
      {"instance number", YAMLInstanceField(m, "slack", "work", "n"), ""},
      {"missing instance", YAMLInstanceField(m, "slack", "home", "token"), ""},
      {"instance not an object", YAMLInstanceField(m, "slack", "text", "token"), ""},
      {"no map at all", YAMLString(Json(), "top"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(YAMLMap(m, "top"), nullptr);
  ASSERT_NE(YAMLMap(m, "slack"), nullptr);
  EXPECT_EQ(YAMLMap(m, "slack")->at("port"), 9700.0);
}

}  // namespace
}  // namespace zolt::cfgyaml
