#include "backend/modules/managed-settings/service/resolve.h"

#include <map>

#include <gtest/gtest.h>

namespace zolt::managedsettings {
namespace {

class Layers final : public ScopeSource {
 public:
  Json managed = Json::object();
  Json enforced = Json::object();
  Json defaults = Json::object();

  std::optional<Json> EnterpriseDefault(std::string_view key) const override { return Find(defaults, key); }
  std::optional<Json> EnterpriseEnforced(std::string_view key) const override { return Find(enforced, key); }
  std::optional<Json> Managed(std::string_view key) const override { return Find(managed, key); }

 private:
  static std::optional<Json> Find(const Json& layer, std::string_view key) {
    auto it = layer.find(key);
    if (it == layer.end()) return std::nullopt;
    return *it;
  }
};

TEST(Resolvers, PrecedenceOfManagedEnforcedAndDefaults) {
  Layers l;
  l.managed = Json::parse(R"({"list":[], "obj":{}, "blank":"   ", "b":"true", "mixed":["a", 3, " b ", ""],
                              "text":" m "})");
  l.enforced = Json::parse(R"({"list":["x"], "obj":{"k":1}, "blank":"e", "b":false, "text":"e"})");
  l.defaults = Json::parse(R"({"onlydef":"d", "bdef":true, "blank":"d", "listdef":["z"]})");

  // A managed [] hides the enforced list; {} does not hide the enforced object.
  const ListResolution list = ResolveStringList(l, "list");
  ASSERT_TRUE(list.values.has_value());
  EXPECT_TRUE(list.values->empty());
  EXPECT_EQ(list.source, "managed");
  EXPECT_EQ(ResolveObject(l, "obj"), Json::parse(R"({"k":1})"));
  EXPECT_EQ(ResolveStringList(l, "mixed").values, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ResolveStringList(l, "listdef").values.has_value());

  // A bool never comes from defaults; a non-boolean layer is passed over.
  const BoolResolution b = ResolveBool(l, "b");
  EXPECT_TRUE(b.found);
  EXPECT_FALSE(b.value);
  EXPECT_EQ(b.source, "enterprise");
  EXPECT_FALSE(ResolveBool(l, "bdef").found);

  // Text: blank managed falls through; only ResolveString takes defaults.
  EXPECT_EQ(ResolveString(l, "blank"), "e");
  EXPECT_EQ(ResolveString(l, "text"), "m");
  EXPECT_EQ(ResolveString(l, "onlydef"), "d");
  EXPECT_EQ(ResolveStringSource(l, "onlydef").source, "");
  EXPECT_EQ(ResolveStringSource(l, "blank").source, "enterprise");
  EXPECT_EQ(ResolveStringSource(l, "text").value, "m");
  EXPECT_EQ(ResolveString(l, "missing"), "");
}

TEST(Resolvers, PositiveWholeAcceptsWholeNumbersOnlyWithinTheMaximum) {
  const struct {
    const char* name;
    Json managed;
    std::optional<Json> enforced;
    std::uint64_t value;
    std::string source;
    bool refused;
  } cases[] = {
      {"30", 30, std::nullopt, 30, "managed", false},
      {"30.0", 30.0, std::nullopt, 30, "managed", false},
      {"text 30", " 30 ", std::nullopt, 30, "managed", false},
      {"0", 0, std::nullopt, 0, "", true},
      {"2.5", 2.5, std::nullopt, 0, "", true},
      {"1441", 1441, std::nullopt, 0, "", true},
      {"1440", 1440, std::nullopt, 1440, "managed", false},
      {"-3", -3, std::nullopt, 0, "", true},
      {"text x", "x", std::nullopt, 0, "", true},
      {"text -1", "-1", std::nullopt, 0, "", true},
      {"bool", true, std::nullopt, 0, "", true},
      {"refused managed, valid enforced", 0, 45, 45, "enterprise", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layers l;
    l.managed["cap"] = c.managed;
    if (c.enforced) l.enforced["cap"] = *c.enforced;
    const WholeResolution r = ResolvePositiveWhole(l, "cap", 1440);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.refused, c.refused);
  }
  Layers only_enforced;
  only_enforced.enforced["cap"] = 7;
  const WholeResolution r = ResolvePositiveWhole(only_enforced, "cap", 1440);
  EXPECT_EQ(r.value, 7u);
  EXPECT_FALSE(r.refused);
}

TEST(Resolvers, OutboundURLsMustBePlainHttpsEndpoints) {
  const struct {
    const char* text;
    std::string url;
    bool refused;
  } cases[] = {
      {" https://collector.example/base/// ", "https://collector.example/base", false},
      {"HTTPS://collector.example", "https://collector.example", false},
      {"https://collector.example:8443/", "https://collector.example:8443", false},
      {"", "", false},
      {"   ", "", false},
      {"http://collector.example", "", true},
      {"https://collector.example/?a=1", "", true},
      {"https://collector.example/#top", "", true},
      {"https://user:pw@collector.example", "", true},
      {"https:///path", "", true},
      {"collector.example", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const OutboundURLResult r = OutboundURL(c.text);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(ValidatedOutboundURL(c.text), c.url);
  }
}

TEST(Resolvers, CoordinateTokenAndTelemetrySignals) {
  EXPECT_EQ(ValidatedCoordinateToken(" " + std::string(64, 'a') + " "), std::string(64, 'a'));
  EXPECT_EQ(ValidatedCoordinateToken(std::string(65, 'a')), "");
  EXPECT_EQ(ValidatedCoordinateToken("a b"), "");
  EXPECT_EQ(ValidatedCoordinateToken("hub.v1_x-2"), "hub.v1_x-2");
  const std::vector<std::string> list = {"page_view", "Click"};
  EXPECT_TRUE(TelemetrySignalDisabled(list, " page_view "));
  EXPECT_FALSE(TelemetrySignalDisabled(list, "click"));
  EXPECT_FALSE(TelemetrySignalDisabled({""}, "  "));
}

}  // namespace
}  // namespace zolt::managedsettings
