#include "backend/adapters/cfgyaml/yaml_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/primitives/datafile/datafile.h"
#include "testsupport/temp_home.h"

// Bytes asked of operator new by the thread that counts, while it counts: what
// a read costs in memory, measured rather than timed.
namespace {
thread_local bool counting = false;
thread_local std::size_t counted_bytes = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) counted_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The compiler cannot see that these operators of new allocate with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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

// What reading `content` asks of the allocator, and whether it read.
struct Cost {
  std::size_t bytes;
  bool read;
};

TEST_F(YAMLFileTest, AliasCyclesAndDepthReadAsNothing) {
  const struct {
    const char* name;
    std::string content;
    bool read;
  } cases[] = {
      {"a list holding itself", "a: &x [*x]", false},
      {"a mapping holding itself", "a: &x {k: *x}", false},
      {"a cycle one level down", "a: &x {k: [1, *x]}\n", false},
      {"a block list holding itself", "a: &x\n  - *x\n", false},
      {"nesting past the cap", "a: " + std::string(300, '[') + std::string(300, ']') + "\n", false},
      {"nesting within the cap", "a: " + std::string(200, '[') + std::string(200, ']') + "\n", true},
      {"an anchor used twice, side by side", "a: &x {k: 1}\nb: [*x, *x]\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.content).has_value(), c.read);
  }
}

TEST_F(YAMLFileTest, AliasFanOutOfALongScalarReadsAsNothingWithinTheFilesOwnCost) {
  // A long scalar, then lists of ten aliases of the level below: `levels`
  // levels copy the scalar 10^levels times. Without its aliases (every "*"
  // made a letter) the same bytes are a plain file of the same shape: the cost
  // of reading the file itself.
  const auto fan_out = [](int levels) {
    std::string text = "s: &l0 " + std::string(16'000, 'x') + "\n";
    for (int level = 1; level <= levels; ++level) {
      text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
      for (int i = 0; i < 10; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
      text += "]\n";
    }
    return text;
  };
  const auto cost = [&](std::string_view content) {
    const fs::path path = home_.Write("config.yaml", content);
    counted_bytes = 0;
    counting = true;
    const bool read = ReadYAMLFile(path).has_value();
    counting = false;
    return Cost{counted_bytes, read};
  };
  const struct {
    const char* name;
    int levels;
  } cases[] = {
      {"two levels", 2},
      {"three levels", 3},
      {"five levels", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bomb = fan_out(c.levels);
    std::string plain = bomb;
    std::ranges::replace(plain, '*', 'p');
    const Cost own = cost(plain);
    ASSERT_TRUE(own.read);
    const Cost expanded = cost(bomb);
    EXPECT_FALSE(expanded.read);
    EXPECT_LE(expanded.bytes, 8 * own.bytes) << "plain file: " << own.bytes << " bytes";
  }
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
