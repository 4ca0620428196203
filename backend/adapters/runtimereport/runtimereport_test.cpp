#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/runtimereport/check.h"
#include "backend/adapters/runtimereport/check_json.h"
#include "backend/adapters/runtimereport/hub.h"

namespace zolt::runtimereport {
namespace {

struct HubURLCase {
  std::string input;
  std::optional<std::string> normalized;  // nullopt: refused.
  std::string host;
};

TEST(HubURLTest, NormalizesAndExtractsHost) {
  const std::vector<HubURLCase> cases = {
      {"https://hub.example.com", "https://hub.example.com", "hub.example.com"},
      {"https://hub.example.com///", "https://hub.example.com", "hub.example.com"},
      {"  \thttps://hub.example.com/\n ", "https://hub.example.com", "hub.example.com"},
      {"\u00a0https://hub.example.com/\u2003", "https://hub.example.com", "hub.example.com"},
      {"HTTPS://Hub.Example.COM:8443/api/", "https://Hub.Example.COM:8443/api", "hub.example.com"},
      {"https://user:secret@hub.example.com/x#frag", "https://hub.example.com/x", "hub.example.com"},
      {"https://user@hub.example.com", "https://hub.example.com", "hub.example.com"},
      // Only the end of the whole text is trimmed; the path before a query keeps its slash.
      {"http://hub.example.com/base/?tenant=a", "http://hub.example.com/base/?tenant=a",
       "hub.example.com"},
      {"http://hub.example.com/?x=1#part/", "http://hub.example.com/?x=1", "hub.example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080", "::1"},
      {"http://[FE80::1]", "http://[FE80::1]", "fe80::1"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "127.0.0.1"},
      {"", std::nullopt, ""},
      {"  / // ", std::nullopt, ""},
      {"ftp://hub.example.com", std::nullopt, ""},
      {"ws://hub.example.com", std::nullopt, ""},
      {"hub.example.com", std::nullopt, ""},
      {"https://", std::nullopt, ""},
      {"https:///path", std::nullopt, ""},
      {"https://hub.example.com:port/", std::nullopt, ""},
      {"mailto:ops@example.com", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(NormalizeHubURL(c.input), c.normalized);
    EXPECT_EQ(HubHost(c.input), c.host);
  }
}

TEST(HubURLTest, NormalizedFormIsStable) {
  for (const char* input : {"HTTPS://user@Hub.Example.com:443/a/b/?q=1#f", "http://[::1]:80//"}) {
    SCOPED_TRACE(input);
    const auto once = NormalizeHubURL(input);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(NormalizeHubURL(*once), once);
  }
}

struct CheckCase {
  std::string name;
  Check check;
  std::string json;
};

TEST(RuntimeReportCheckTest, EncodesKeysInOrderOmittingEmptyOptionals) {
  const std::vector<CheckCase> cases = {
      {"required fields only",
       {.id = "runtime.node.registered", .title = "Local node", .severity = "pass", .detail = "Done."},
       R"({"id":"runtime.node.registered","title":"Local node","severity":"pass","detail":"Done."})"},
      {"all fields",
       {.id = "runtime.hub.account_mismatch",
        .title = "T",
        .severity = "warn",
        .detail = "D",
        .suggestion = "S",
        .copy_key = "hub.account_mismatch",
        .values = {{"source", "operator_env"}, {"accountHost", "a.example"}, {"hubHost", "b.example"}}},
       R"({"id":"runtime.hub.account_mismatch","title":"T","severity":"warn","detail":"D",)"
       R"("suggestion":"S","copyKey":"hub.account_mismatch",)"
       R"("values":{"accountHost":"a.example","hubHost":"b.example","source":"operator_env"}})"},
      {"copy key without suggestion",
       {.id = "runtime.x", .title = "T", .severity = "info", .detail = "D", .copy_key = "k"},
       R"({"id":"runtime.x","title":"T","severity":"info","detail":"D","copyKey":"k"})"},
      {"values without suggestion or copy key",
       {.id = "runtime.x", .title = "T", .severity = "fail", .detail = "D", .values = {{"k", ""}}},
       R"({"id":"runtime.x","title":"T","severity":"fail","detail":"D","values":{"k":""}})"},
      {"empty required fields stay",
       {},
       R"({"id":"","title":"","severity":"","detail":""})"},
      {"text is escaped",
       {.id = "runtime.x", .title = "a \"b\"", .severity = "warn", .detail = "line\nnext"},
       R"({"id":"runtime.x","title":"a \"b\"","severity":"warn","detail":"line\nnext"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeCheck(c.check), c.json);
    EXPECT_EQ(ToJSON(c.check).dump(), c.json);
  }
}

TEST(RuntimeReportCheckTest, InvalidUTF8IsReplacedNotThrown) {
  const Check check{.id = "runtime.x", .title = "T", .severity = "info", .detail = "bad \xff byte"};
  EXPECT_EQ(EncodeCheck(check),
            "{\"id\":\"runtime.x\",\"title\":\"T\",\"severity\":\"info\",\"detail\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(RuntimeReportCheckTest, EqualityComparesEveryField) {
  const Check base{.id = "runtime.x", .title = "T", .severity = "warn", .detail = "D",
                   .suggestion = "S", .copy_key = "k", .values = {{"a", "1"}}};
  EXPECT_EQ(base, base);
  std::vector<Check> changed(7, base);
  changed[0].id = "runtime.y";
  changed[1].title = "U";
  changed[2].severity = "pass";
  changed[3].detail = "E";
  changed[4].suggestion = "";
  changed[5].copy_key = "j";
  changed[6].values["a"] = "2";
  for (std::size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(changed[i], base);
  }
}

}  // namespace
}  // namespace zolt::runtimereport
