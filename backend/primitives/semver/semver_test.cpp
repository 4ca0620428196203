#include "backend/primitives/semver/semver.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::semver {
namespace {

TEST(SemverParseToken, FindsTheFirstVersionInText) {
  const struct {
    std::string text;
    std::string token;
  } cases[] = {
      {"v1.2.3", "1.2.3"},
      {"zolt-cli version 1.2.3 (linux)", "1.2.3"},
      {"  1.1.0-beta.65+build.7\n", "1.1.0-beta.65"},  // Only one separator is part of a token.
      {"1.2.3+build.5", "1.2.3+build.5"},
      {"1.2", ""},
      {"10.20.30.40", "10.20.30"},
      {"app-2.0.1-rc.1.tar.gz", "2.0.1-rc.1.tar.gz"},
      {"no version here", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseToken(c.text), c.token);
  }
}

TEST(SemverCompare, OrdersTheReleaseChain) {
  const std::vector<std::string> chain = {
      "no version",     "1.0.0-alpha", "1.0.0",         "1.1.0-pre",    "1.1.0-pre.3",
      "1.1.0-beta",     "1.1.0-beta.1", "1.1.0-beta.2", "1.1.0-beta.10", "1.1.0-beta.65",
      "1.1.0-rc.1",     "1.1.0-rc.2",  "1.1.0-rc.10",   "1.1.0",        "1.1.1",
      "1.10.0",         "2.0.0",       "10.0.0",
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(chain[i] + " vs " + chain[j]);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(chain[i], chain[j]), want);
    }
  }
}

TEST(SemverCompare, EqualAndOrderedPairs) {
  const struct {
    std::string a;
    std::string b;
    int want;
  } cases[] = {
      {"1.1.0-beta.0", "1.1.0-beta0", 0},
      {"1.1.0-beta", "1.1.0-beta.0", 0},
      {"1.1.0-pre1", "1.1.0-pre.1", 0},
      {"1.1.0-BETA.2", "1.1.0-beta.2", 0},
      {"1.1.0-Pre.9", "1.1.0-beta", -1},
      {"1.1.0-beta.9", "1.1.0-beta.10", -1},        // Numbers, not text.
      {"1.1.0-rc.1", "1.1.0-beta.2", 1},            // "r" after "b".
      {"1.1.0-alpha", "1.1.0-beta", -1},
      {"1.1.0-rc.01", "1.1.0-rc.1", 0},
      {"1.1.0-rc.2", "1.1.0-rc.10", -1},
      {"1.1.0-rc", "1.1.0-rc.1", -1},                // Fewer characters left orders first.
      {"1.1.0-RC.1", "1.1.0-rc.1", -1},              // Outside the product channels case counts.
      {"1.1.0-beta.x", "1.1.0-beta.1", 1},           // Not a product prerelease: ".x" after ".1".
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3-beta.1+x", "1.2.3-beta.1", 0},
      {"v1.2.3", "release 1.2.3 final", 0},
      {"garbage", "other garbage", 0},
      {"", "0.0.0", -1},
      {"12345678901234567890.0.0", "0.0.1", -1},     // Twenty digits do not fit: invalid.
      {"12345678901234567890.0.0", "nothing", 0},
      {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},
      {"1.1.0-beta.99999999999999999999", "1.1.0-beta.3", 1},  // Overflowing run compared as bytes.
      {"1.1.0-rc.99999999999999999999", "1.1.0-rc.100000000000000000000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
  }
}


TEST(ReleaseChannel, VersionForms) {
  const struct {
    const char* version;
    std::optional<std::string> channel;
  } cases[] = {
      {"1.2.3", "stable"},     {"1.2.3+build.7", "stable"}, {"1.2.3-beta", "beta"}, {"1.2.3-beta.4", "beta"},
      {"1.2.3-pre.5", "pre"}, {"1.2.3-pre5", "pre"},   {"1.2.3-pre.05", std::nullopt},        {"1.2", std::nullopt},  {"1.2.3-rc.1", std::nullopt},
      {"dev", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(ReleaseChannel(c.version), c.channel);
  }
}

}  // namespace
}  // namespace zolt::semver
