#include <gtest/gtest.h>

#include "backend/modules/egress/allowlist/canonical_host.h"
#include "backend/modules/egress/allowlist/ruleset.h"

namespace zolt::egress {
namespace {

TEST(CanonicalHost, Table) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"  example.com  ", "example.com"},
      {"example.com:8443", "example.com"},
      {"example.com:", std::nullopt},
      {"example.com:80x", std::nullopt},
      {"[::1]:8080", "::1"},
      {"[::1]", "::1"},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {std::string(4097, 'a'), std::nullopt},
      {"a b.com", std::nullopt},
      {"a*.com", std::nullopt},
      {"us@er.com", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"a.b..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"bücher.de", "xn--bcher-kva.de"},
      {"BÜCHER.de", "xn--bcher-kva.de"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"1.2.3", "1.2.3"},
      {"010.1.1.1", "010.1.1.1"},
      {"256.1.1.1", "256.1.1.1"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(CanonicalHost(c.in), c.want);
  }
}

TEST(CanonicalHost, PunycodeMatchesRfc3492Samples) {
  // Samples from section 7.1 of the RFC, lower-cased.
  EXPECT_EQ(PunycodeEncode(U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587"), "ihqwcrb4cv8a8dqg056pqjye");
  EXPECT_EQ(PunycodeEncode(U"3\u5e74b\u7d44\u91d1\u516b\u5148\u751f"), "3b-ww4c5e180e575a65lsy2b");
  EXPECT_EQ(PunycodeEncode(U"\u043f\u043e\u0447\u0435\u043c\u0443\u0436\u0435\u043e\u043d\u0438\u043d\u0435"
                           U"\u0433\u043e\u0432\u043e\u0440\u044f\u0442\u043f\u043e\u0440\u0443\u0441\u0441"
                           U"\u043a\u0438"),
            "b1abfaaepdrnnbgefbadotcwatmq2g4l");
}

TEST(UpstreamHost, Table) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"https://API.Example.com:443/v1", "api.example.com"},
      {"api.example.com:8443", "api.example.com"},
      {"http://[::1]:9000/", "::1"},
      {"  ", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UpstreamHost(c.in), c.want);
  }
}

TEST(Ruleset, DecisionTable) {
  Ruleset rules;
  rules.Add({"*.a.b", "example.com", "10.0.0.0/8", "2001:db8::/32", "  ", "::1"}, kSourceUser);
  rules.Add({"x.a.b", "10.1.0.0/16"}, kSourceManaged);
  rules.Add({"example.com", "*.a.b"}, kSourceBaseline);  // Weaker: the user's source stays.
  const struct {
    const char* host;
    Decision want;
  } cases[] = {
      {"x.a.b", {true, "managed", "x.a.b"}},
      {"y.x.a.b", {true, "user", "y.x.a.b"}},
      {"a.b", {false, "", "a.b"}},
      {"EXAMPLE.com.:443", {true, "user", "example.com"}},
      {"www.example.com", {false, "", "www.example.com"}},
      {"10.1.2.3", {true, "managed", "10.1.2.3"}},
      {"10.2.0.1", {true, "user", "10.2.0.1"}},
      {"11.0.0.1", {false, "", "11.0.0.1"}},
      {"[2001:DB8::5]:443", {true, "user", "2001:db8::5"}},
      {"::ffff:10.9.9.9", {true, "user", "10.9.9.9"}},
      {"::1", {true, "user", "::1"}},
      {"2001:db8::5%eth0", {false, "", "2001:db8::5%eth0"}},
      {"bad host", {false, "", "bad host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(rules.Decide(c.host), c.want);
  }
}

TEST(Ruleset, ExactAddressDecidesAloneAndEarliestPrefixWinsTies) {
  Ruleset exact = EffectiveRules({}, {"10.0.0.1"}, {"10.0.0.0/8"}, false);
  EXPECT_EQ(exact.Decide("10.0.0.1"), (Decision{true, "user", "10.0.0.1"}));
  EXPECT_EQ(exact.Decide("10.0.0.2"), (Decision{true, "managed", "10.0.0.2"}));

  Ruleset tie;
  tie.Add({"10.0.0.0/8"}, "custom");  // Rank 0.
  tie.Add({"10.0.0.0/16"}, "other");  // Rank 0 too: the earlier prefix stays.
  EXPECT_EQ(tie.Decide("10.0.0.7").source, "custom");
}

TEST(Ruleset, SourcesAndLocking) {
  EXPECT_EQ(EffectiveRules({"example.com"}, {"example.com"}, {}, false).Decide("example.com").source, "user");
  EXPECT_EQ(EffectiveRules({"example.com"}, {}, {"example.com"}, false).Decide("example.com").source, "managed");
  Ruleset locked = EffectiveRules({}, {"user.example"}, {"managed.example"}, true);
  EXPECT_FALSE(locked.Decide("user.example").allowed);
  EXPECT_TRUE(locked.Decide("managed.example").allowed);
}

TEST(Ruleset, InvalidEntriesCarryTheirSource) {
  Ruleset rules;
  rules.Add({"*.1.2.3.4", "*.", "10.0.0.0/33", " *.ok.example ", "a..b"}, kSourceManaged);
  rules.Add({"10.0.0.0/8x"}, kSourceUser);
  const std::vector<InvalidEntry> want = {{"*.1.2.3.4", "managed"},
                                          {"*.", "managed"},
                                          {"10.0.0.0/33", "managed"},
                                          {"a..b", "managed"},
                                          {"10.0.0.0/8x", "user"}};
  EXPECT_EQ(rules.Invalid(), want);
  EXPECT_TRUE(rules.Decide("a.ok.example").allowed);
}

TEST(AllowOnceSet, GrantsOnlyTheCanonicalHostAndOnlyWhereRulesRefuse) {
  Ruleset rules = EffectiveRules({}, {"listed.example"}, {}, false);
  AllowOnceSet once;
  EXPECT_FALSE(once.Add("bad host"));
  EXPECT_EQ(DecideWith(rules, &once, "api.example.com"), (Decision{false, "", "api.example.com"}));
  EXPECT_TRUE(once.Add("API.example.com."));
  EXPECT_EQ(DecideWith(rules, &once, "api.example.com:443"), (Decision{true, "allow_once", "api.example.com"}));
  EXPECT_FALSE(DecideWith(rules, &once, "www.example.com").allowed);
  EXPECT_FALSE(DecideWith(rules, nullptr, "api.example.com").allowed);
  once.Add("listed.example");
  EXPECT_EQ(DecideWith(rules, &once, "listed.example").source, "user");
}

}  // namespace
}  // namespace zolt::egress
