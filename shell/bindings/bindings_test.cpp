#include "shell/bindings/bindings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/primitives/safego/safego.h"
#include "shell/bindings/demo_testing.h"
#include "shell/bindings/describe.h"

namespace zolt::shell::bindings {
namespace {

using demo::A;
using demo::C;
using demo::DemoAPI;

std::string Golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZOLT_SOURCE_DIR) / "shell/bindings/testdata" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RegistryTest : public ::testing::Test {
 protected:
  shelllog::DefaultOutput output_;
  shelllog::Logger logger_{output_};
};

TEST_F(RegistryTest, IdsAreDenseInListOrderThenNameOrder) {
  A a;
  C c;
  Bindings bindings(logger_, {Bind(&a), Bind(&c)}, {});
  const char* want[] = {"bindings.A.Get", "bindings.A.GetAll", "bindings.A.List", "bindings.C.Open"};
  for (int id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    auto method = bindings.db().GetObfuscatedMethod(id);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->path.FullName(), want[id]);
    EXPECT_EQ(bindings.db().GetMethod(want[id]), method);
  }
  EXPECT_EQ(bindings.db().GetObfuscatedMethod(4), nullptr);
  EXPECT_EQ(bindings.db().GetObfuscatedMethod(-1), nullptr);
  EXPECT_EQ(bindings.db().GetMethod("bindings.A.Missing"), nullptr);
}

struct Names {
  int GetURL() { return 1; }
  int Getaway() { return 2; }
  static TypeDescription<Names> Describe() {
    return {"Page[bindings.Item,*x]", {Method<&Names::Getaway>("Getaway"), Method<&Names::GetURL>("GetURL")}};
  }
};

TEST_F(RegistryTest, NamesSortByBytesAndTypeNamesAreRewritten) {
  Names names;
  Bindings bindings(logger_, {Bind(&names)}, {});
  EXPECT_EQ(bindings.db().GetObfuscatedMethod(0)->path.FullName(), "bindings.Page__bindings.Item-x__.GetURL");
  EXPECT_EQ(bindings.db().GetObfuscatedMethod(1)->path.FullName(), "bindings.Page__bindings.Item-x__.Getaway");
}

TEST_F(RegistryTest, ExemptHooksAreNeitherListedNorCallable) {
  DemoAPI demo;
  Bindings bindings(logger_, {Bind(&demo)}, {Hook(&demo, "Startup"), {}});
  EXPECT_EQ(bindings.db().GetMethod("bindings.DemoAPI.Startup"), nullptr);
  EXPECT_EQ(bindings.ToJSON()->find("Startup"), std::string::npos);
  // The same hook of another object stays callable.
  DemoAPI other;
  Bindings both(logger_, {Bind(&other), Bind(&demo)}, {Hook(&demo, "Startup")});
  EXPECT_EQ(both.db().GetMethod("bindings.DemoAPI.Startup")->path.FullName(), "bindings.DemoAPI.Startup");
}

TEST_F(RegistryTest, SameFullNameFindsTheLaterObjectAndBothKeepIds) {
  C first;
  C second;
  Bindings bindings(logger_, {Bind(&first), Bind(&second)}, {});
  ASSERT_NE(bindings.db().GetObfuscatedMethod(1), nullptr);
  EXPECT_EQ(bindings.db().GetMethod("bindings.C.Open"), bindings.db().GetObfuscatedMethod(1));
  EXPECT_NE(bindings.db().GetObfuscatedMethod(0), bindings.db().GetObfuscatedMethod(1));
}

TEST_F(RegistryTest, AddRefusesAnObjectWithoutAddress) {
  Bindings bindings(logger_, {}, {});
  Result<void> added = bindings.Add(Bind<A>(nullptr));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "cannot bind value to app: not a pointer to a struct.");
}

TEST(RegistryDeathTest, ARegistrationErrorIsFatal) {
  shelllog::DefaultOutput output;
  shelllog::Logger logger(output);
  EXPECT_EXIT(Bindings(logger, {Bind<A>(nullptr)}, {}), testing::ExitedWithCode(1),
              "FAT \\| Bindings \\| Error during binding: cannot bind value to app: not a pointer to a struct.");
}

TEST_F(RegistryTest, ToJSONMatchesTheGoldenFile) {
  DemoAPI demo;
  A a;
  C c;
  Bindings bindings(logger_, {Bind(&demo), Bind(&a), Bind(&c)}, {Hook(&demo, "Startup")});
  Result<std::string> json = bindings.ToJSON();
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json + "\n", Golden("registry.json"));
}

TEST_F(RegistryTest, ParseArgsAndCall) {
  safego::SetPanicHandler([](const Error&, std::string_view) {});
  DemoAPI demo;
  Bindings bindings(logger_, {Bind(&demo)}, {});
  const struct {
    const char* name;
    const char* method;
    const char* args;
    const char* parse_error;  // Set: ParseArgs fails with this text.
    const char* value;        // Expected value as JSON; null pointer: none.
    const char* error;        // Expected error; null pointer: none.
  } cases[] = {
      {"two ints", "Add", "[1,2]", nullptr, "3", nullptr},
      {"null leaves the empty value", "Add", "[null,5]", nullptr, "5", nullptr},
      {"one too many", "Add", "[1,2,3]", "received 3 arguments to method 'bindings.DemoAPI.Add', expected 2", nullptr,
       nullptr},
      {"none for zero parameters", "Touch", "[]", nullptr, nullptr, nullptr},
      {"one for zero parameters", "Touch", "[1]", "received 1 arguments to method 'bindings.DemoAPI.Touch', expected 0",
       nullptr, nullptr},
      {"error only, null", "Check", "[false]", nullptr, nullptr, nullptr},
      {"error only, set", "Check", "[true]", nullptr, nullptr, "check failed"},
      {"value and error", "Divide", "[6,0]", nullptr, "0", "division by zero"},
      {"value without error", "Divide", "[6,3]", nullptr, "2", nullptr},
      {"panic", "Explode", "[]", nullptr, "0",
       "DemoAPI.Explode failed internally (panic: boom); the error has been reported"},
      {"non-finite result", "NotANumber", "[]", nullptr, "0", nullptr},
      {"records, missing keys empty, extra keys ignored", "Items", R"([[{"name":"a","x":1}],{"count":2}])", nullptr,
       R"([{"count":0,"name":"a"},{"count":2,"name":""}])", nullptr},
      {"null optional record", "Items", "[[],null]", nullptr, "[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto method = bindings.db().GetMethod(std::string("bindings.DemoAPI.") + c.method);
    ASSERT_NE(method, nullptr);
    const nlohmann::json raw = nlohmann::json::parse(c.args);
    const std::vector<nlohmann::json> args(raw.begin(), raw.end());
    Result<DecodedArgs> parsed = method->ParseArgs(args);
    if (c.parse_error != nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.parse_error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    CallOutcome outcome = method->Call(*parsed);
    EXPECT_EQ(outcome.value.has_value(), c.value != nullptr);
    if (c.value != nullptr && outcome.value) {
      EXPECT_EQ(*outcome.value, nlohmann::json::parse(c.value)) << outcome.value->dump();
    }
    EXPECT_EQ(outcome.error.has_value(), c.error != nullptr);
    if (c.error != nullptr && outcome.error) {
      EXPECT_EQ(outcome.error->Text(), c.error);
    }
  }
  safego::SetPanicHandler(nullptr);
}

TEST_F(RegistryTest, AnUnavailableObjectListsItsMethodsAndAnswersEveryCallWithItsError) {
  DemoAPI demo;
  const int handle = 0;
  Bindings real(logger_, {Bind(&demo)}, {Hook(&demo, "Startup")});
  Bindings unavailable(logger_, {BindUnavailable<DemoAPI>(&handle, Error("DemoAPI is not available in this build"))},
                       {Hook(&handle, "Startup")});
  Result<std::string> real_json = real.ToJSON();
  Result<std::string> unavailable_json = unavailable.ToJSON();
  ASSERT_TRUE(real_json && unavailable_json);
  EXPECT_EQ(*unavailable_json, *real_json);

  const struct {
    const char* method;
    const char* args;
    const char* value;  // The empty value as JSON; null pointer: the method has none.
  } cases[] = {
      {"Add", "[1,2]", "0"},
      {"Touch", "[]", nullptr},
      {"Check", "[false]", nullptr},
      {"Divide", "[6,3]", "0"},
      {"Explode", "[]", "0"},
      {"Items", R"([[{"name":"a"}],null])", "[]"},
      {"Echo", R"(["x"])", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto method = unavailable.db().GetMethod(std::string("bindings.DemoAPI.") + c.method);
    ASSERT_NE(method, nullptr);
    const nlohmann::json raw = nlohmann::json::parse(c.args);
    const std::vector<nlohmann::json> args(raw.begin(), raw.end());
    Result<DecodedArgs> parsed = method->ParseArgs(args);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    CallOutcome outcome = method->Call(*parsed);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->Text(), "DemoAPI is not available in this build");
    EXPECT_EQ(outcome.value.has_value(), c.value != nullptr);
    if (c.value != nullptr && outcome.value) {
      EXPECT_EQ(*outcome.value, nlohmann::json::parse(c.value));
    }
  }
}

TEST_F(RegistryTest, ADecodeFailureIsTheReadersError) {
  DemoAPI demo;
  Bindings bindings(logger_, {Bind(&demo)}, {});
  const std::vector<nlohmann::json> args{"one", 2};
  Result<DecodedArgs> parsed = bindings.db().GetMethod("bindings.DemoAPI.Add")->ParseArgs(args);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().Text().find("type must be number"), std::string::npos) << parsed.error().Text();
}

}  // namespace
}  // namespace zolt::shell::bindings
