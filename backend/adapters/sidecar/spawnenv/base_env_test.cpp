#include "backend/adapters/sidecar/spawnenv/base_env.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/scoped_env.h"

namespace zolt::sidecar::spawnenv {
namespace {

using testsupport::ScopedEnv;

const std::string kDefaults(kDefaultNoProxy);

// The entries of `env` named exactly `name`.
std::vector<std::string> Named(const EnvList& env, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    if (entry.starts_with(std::string(name) + "=")) out.push_back(entry);
  }
  return out;
}

class SpawnEnvBase : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    level_.Set("ZOLT_LOG_LEVEL", std::nullopt);
  }
  ScopedEnv level_;
};

TEST_F(SpawnEnvBase, TheDefaultNoProxyListHoldsTheTenLoopbackAndPrivatePatterns) {
  EXPECT_EQ(kDefaultNoProxy.size(), 104u);
  EXPECT_EQ(std::count(kDefaults.begin(), kDefaults.end(), ','), 9);
}

TEST_F(SpawnEnvBase, SanitisingSuppliesTheLogFilterAndKeepsPrivateNetworksOffProxies) {
  const struct {
    const char* name;
    EnvList process;
    std::optional<std::string> log_level;
    std::vector<std::string> expected_tail;  // The last entries, in order.
    std::vector<std::string> absent;         // Entries that must not remain.
  } cases[] = {
      {"empty RUST_LOG is replaced at the end",
       {"RUST_LOG=", "A=1"},
       std::nullopt,
       {"NO_PROXY=" + kDefaults, "no_proxy=" + kDefaults, "RUST_LOG=info,zol-session=debug,zol-hub=debug"},
       {"RUST_LOG="}},
      {"lower-case rust_log stays and the default is still added",
       {"rust_log=trace"},
       std::nullopt,
       {"rust_log=trace", "NO_PROXY=" + kDefaults, "no_proxy=" + kDefaults,
        "RUST_LOG=info,zol-session=debug,zol-hub=debug"},
       {}},
      {"the desktop log level leads the filter", {}, "warn",
       {"RUST_LOG=warn,zol-session=debug,zol-hub=debug"}, {}},
      {"a user's own filter wins", {"RUST_LOG=debug"}, std::nullopt,
       {"RUST_LOG=debug", "NO_PROXY=" + kDefaults, "no_proxy=" + kDefaults}, {}},
      {"inherited patterns follow the defaults in both spellings",
       {"NO_PROXY=10.20.0.0/16,localhost", "no_proxy=192.0.2.5"},
       std::nullopt,
       {"NO_PROXY=" + kDefaults + ",10.20.0.0/16,192.0.2.5", "no_proxy=" + kDefaults + ",10.20.0.0/16,192.0.2.5"},
       {"NO_PROXY=10.20.0.0/16,localhost", "no_proxy=192.0.2.5"}},
      {"a star keeps no_proxy at star",
       {"no_proxy=*"},
       std::nullopt,
       {"NO_PROXY=" + kDefaults + ",*", "no_proxy=*"},
       {}},
      {"a stashed proxy comes back and its lower-case twin goes",
       {"https_proxy=http://old:1", "ZOLT_DAEMON_PROXY_HTTPS_PROXY=http://proxy.example:3128"},
       std::nullopt,
       {"HTTPS_PROXY=http://proxy.example:3128"},
       {"https_proxy=http://old:1", "ZOLT_DAEMON_PROXY_HTTPS_PROXY=http://proxy.example:3128"}},
      {"non-UTF-8 entries are dropped", {"BAD=\xff\xfe", "GOOD=1"}, std::nullopt, {"GOOD=1"}, {"BAD=\xff\xfe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv level("ZOLT_LOG_LEVEL", c.log_level);
    const EnvList env = SanitisedDaemonEnvFrom(c.process, {});
    for (const std::string& gone : c.absent) EXPECT_EQ(std::count(env.begin(), env.end(), gone), 0) << gone;
    ASSERT_GE(env.size(), c.expected_tail.size());
    std::vector<std::string> positions;
    std::size_t last = 0;
    for (const std::string& want : c.expected_tail) {
      const auto it = std::find(env.begin(), env.end(), want);
      ASSERT_NE(it, env.end()) << want;
      const auto at = static_cast<std::size_t>(it - env.begin());
      EXPECT_GE(at, last) << want << " out of order";
      last = at;
    }
    EXPECT_EQ(Named(env, "RUST_LOG").size(), 1u);
    EXPECT_EQ(Named(env, "NO_PROXY").size(), 1u);
  }
  EXPECT_NE(sink_.All().find("dropping non-UTF-8 environment variable before spawning sidecar key=BAD"),
            std::string::npos)
      << sink_.All();
}

TEST_F(SpawnEnvBase, TheDefaultsOnlyFormCountsTheDistinctPatternsItDropped) {
  const auto out = WithDaemonNoProxyDefaultsOnly(
      {"NO_PROXY=10.20.0.0/16,localhost", "no_proxy=192.0.2.5, 10.20.0.0/16", "OTHER=x"});
  EXPECT_EQ(out.dropped, 2);
  EXPECT_EQ(out.env, (EnvList{"OTHER=x", "NO_PROXY=" + kDefaults, "no_proxy=" + kDefaults}));
  EXPECT_EQ(WithDaemonNoProxyDefaultsOnly({}).dropped, 0);
}

TEST_F(SpawnEnvBase, TheProxyStashRestoresOnlyKnownNonEmptyNames) {
  const struct {
    const char* name;
    EnvList in;
    EnvList out;
  } cases[] = {
      {"restored in table order after the rest",
       {"ZOLT_DAEMON_PROXY_HTTPS_PROXY=h", "A=1", "ZOLT_DAEMON_PROXY_HTTP_PROXY=p", "http_proxy=old"},
       {"A=1", "HTTP_PROXY=p", "HTTPS_PROXY=h"}},
      {"a later stash of a name wins", {"ZOLT_DAEMON_PROXY_ALL_PROXY=1", "ZOLT_DAEMON_PROXY_ALL_PROXY=2"},
       {"ALL_PROXY=2"}},
      {"an empty stash restores nothing and goes", {"ZOLT_DAEMON_PROXY_HTTPS_PROXY=", "https_proxy=kept"},
       {"https_proxy=kept"}},
      {"an unknown suffix restores nothing and goes", {"ZOLT_DAEMON_PROXY_NO_PROXY=x", "B=2"}, {"B=2"}},
      {"the suffix is matched with case", {"ZOLT_DAEMON_PROXY_Https_Proxy=x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RestoreStashedProxyEnv(c.in), c.out);
  }
}

TEST_F(SpawnEnvBase, TheLoginShellMergeLetsProcessValuesWinButMergesPath) {
  EXPECT_EQ(MergeShellEnv({"A=1", "PATH=/usr/bin"}, {}), (EnvList{"A=1", "PATH=/usr/bin"}));
  const EnvList merged =
      MergeShellEnv({"A=process", "PATH=/usr/bin:/bin", "ZOLT_DAEMON_PROXY_HTTP_PROXY=s", "PATH=/second", "noval"},
                    {"PATH=/opt/tool:/usr/bin", "A=shell", "B=shell", "B=again", "ZOLT_DAEMON_PROXY_ALL_PROXY=x"});
  EXPECT_EQ(merged, (EnvList{"A=process", "PATH=/opt/tool:/usr/bin:/bin", "ZOLT_DAEMON_PROXY_HTTP_PROXY=s", "noval",
                             "B=shell"}));
  EXPECT_EQ(MergeShellEnv({"A=1"}, {"PATH=/opt"}), (EnvList{"A=1", "PATH=/opt"}));

  const struct {
    const char* first;
    const char* second;
    const char* merged;
  } paths[] = {{"", "/b", "/b"}, {"/a", "", "/a"}, {"/a::/b", "/b:/c:/a", "/a:/b:/c"}};
  for (const auto& p : paths) EXPECT_EQ(MergePathValues(p.first, p.second), p.merged) << p.first << " + " << p.second;
}

TEST_F(SpawnEnvBase, TheNativeHostTargetJoinsOnlyTheDefaultFilter) {
  const std::string filter = DefaultEngineLogFilter();
  EXPECT_EQ(WithNativeHostRustLogTarget({"RUST_LOG=" + filter, "X=1"}),
            (EnvList{"RUST_LOG=" + filter + ",native_host=info", "X=1"}));
  EXPECT_EQ(WithNativeHostRustLogTarget({"RUST_LOG=debug"}), (EnvList{"RUST_LOG=debug"}));
}

TEST_F(SpawnEnvBase, StartUpStashesTheProxyVariablesUnlessToldToKeepThem) {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  };
  const struct {
    const char* name;
    std::optional<std::string> keep;
    std::optional<std::string> https_upper;
    std::optional<std::string> https_lower;
    std::optional<std::string> no_proxy;
    std::optional<std::string> stash_https;  // Expected afterwards.
    std::optional<std::string> https_after;
    std::optional<std::string> no_proxy_after;
  } cases[] = {
      {"stashed and removed", std::nullopt, "http://u:1", "http://l:2", std::nullopt, "http://u:1", std::nullopt,
       kDefaults},
      {"lower-case alone is stashed under the upper name", std::nullopt, std::nullopt, "http://l:2", "corp.example",
       "http://l:2", std::nullopt, "corp.example"},
      {"kept on request", "1", "http://u:1", std::nullopt, std::nullopt, std::nullopt, "http://u:1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("ZOLT_KEEP_PROXY", c.keep);
    for (const char* name : {"HTTP_PROXY", "ALL_PROXY", "FTP_PROXY", "http_proxy", "all_proxy", "ftp_proxy",
                             "ZOLT_DAEMON_PROXY_HTTPS_PROXY", "ZOLT_DAEMON_PROXY_HTTP_PROXY"}) {
      env.Set(name, std::nullopt);
    }
    env.Set("HTTPS_PROXY", c.https_upper);
    env.Set("https_proxy", c.https_lower);
    env.Set("NO_PROXY", c.no_proxy);
    env.Set("no_proxy", std::nullopt);
    ClearLoopbackProxyEnv();
    EXPECT_EQ(get("ZOLT_DAEMON_PROXY_HTTPS_PROXY"), c.stash_https);
    EXPECT_EQ(get("HTTPS_PROXY"), c.https_after);
    EXPECT_EQ(get("NO_PROXY"), c.no_proxy_after);
    EXPECT_EQ(get("ZOLT_DAEMON_PROXY_HTTP_PROXY"), std::nullopt);
    if (!c.keep) {
      EXPECT_EQ(get("https_proxy"), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
