// Egress routing end to end: a supervised engine stand-in spawned with
// routing on, its fetches and a curl child passing the egress router, the
// user's answers through the broker, and the gateway's status and restart.

#include "backend/modules/egress/routing/routing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/egress/diag/diag.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/spawnenv/base_env.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/netproxy/testing/proxy_servers.h"
#include "backend/primitives/netproxy/url.h"
#include "standins/engine/standin_process.h"
#include "testsupport/child_process.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::egress {
namespace {

using namespace std::chrono_literals;
using netproxy::testing::ProxyOptions;
using netproxy::testing::TestProxy;
namespace standin = standin::engine::testing;

constexpr const char* kHosts[] = {"allowed.test", "unknown.test", "deny.test", "always.test", "late.test",
                                  "q0.test",      "q1.test",      "q2.test",   "q3.test",     "q4.test",
                                  "q5.test",      "q6.test",      "q7.test",   "q8.test"};

// Timers that fire when the test says so.
class FakeTimers {
 public:
  AfterFunc Func() {
    return [this](std::chrono::nanoseconds, std::function<void()> action) {
      auto armed = std::make_shared<Armed>(Armed{std::move(action), false});
      const std::lock_guard lock(mu_);
      timers_.push_back(armed);
      return std::function<bool()>([this, armed] {
        const std::lock_guard stop_lock(mu_);
        const bool was = !armed->stopped;
        armed->stopped = true;
        return was;
      });
    };
  }
  void FireAll() {
    std::vector<std::shared_ptr<Armed>> due;
    {
      const std::lock_guard lock(mu_);
      for (auto& t : timers_) {
        if (!t->stopped) {
          t->stopped = true;
          due.push_back(t);
        }
      }
    }
    for (auto& t : due) t->action();
  }

 private:
  struct Armed {
    std::function<void()> action;
    bool stopped;
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<Armed>> timers_;
};

// The proxy's answer to one request: status and the refusal header.
struct ProxyAnswer {
  int status = 0;
  std::string deny;
  std::string body;
};

ProxyAnswer ParseAnswer(const std::string& raw) {
  ProxyAnswer answer;
  if (raw.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(raw.c_str() + 9);
  const auto deny = raw.find("X-Zolt-Egress-Deny: ");
  if (deny != std::string::npos) answer.deny = raw.substr(deny + 20, raw.find('\r', deny) - deny - 20);
  const auto body = raw.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = raw.substr(body + 4);
  return answer;
}

// One absolute-form GET through the proxy at `proxy_url`, from this process.
ProxyAnswer ProxyGet(const std::string& proxy_url, const std::string& target) {
  const auto proxy = netproxy::ParseURL(proxy_url).value();
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(std::stoi(proxy.Port())));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return {};
  const auto url = netproxy::ParseURL(target).value();
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: Basic {}\r\nConnection: close\r\n\r\n", target, url.host,
      base64::Encode(proxy.user.value_or("") + ":" + proxy.password.value_or("")));
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string raw;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  return ParseAnswer(raw);
}

class EgressRoutingEngine : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    applog::CapturedLogTest::SetUp();
    target_.AddRoute({.path = "/echo", .handler = [](const testsupport::HttpRequest& r) {
                        return testsupport::Reply{.body = "echo:" + r.method};
                      }});
    ASSERT_TRUE(target_.Start().has_value());
    ProxyOptions options;
    for (const char* host : kHosts) options.hosts[host] = "127.0.0.1";
    upstream_ = std::make_unique<TestProxy>(TestProxy::Kind::kHttp, options);
    ASSERT_TRUE(upstream_->Start().has_value());

    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::testing::ClosedPort()));
    for (const char* name : {"NO_PROXY", "no_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "ALL_PROXY", "all_proxy", "ZOLT_GATEWAY_BIND", "ZOLT_GATEWAY_URL", "ZOLT_SAFE_BOOT"}) {
      env_.Set(name, std::nullopt);
    }
    home_.Write("standin-engine/behaviour.json", R"({"auth_off": true})");
    SetRouting(true);
    home_.Write("settings.json", R"({"theme": "dark",  "nested": {"a": [1, 2]}, "egressPolicy": {"enabled": true}})");
    managed_ = home_.root() / "managed-settings.json";
    std::ofstream(managed_) << R"({"egressPolicy": {"enabled": true, "allowedDomains": ["allowed.test"]}})";

    sidecar::egress::ResetEgressTelemetryForTest();
    sidecar::egress::SetEgressDiagDir(home_.agent_home());
    supervisor_ = sidecar::Supervisor::New(home_.agent_home());
    sidecar::Tunables& t = supervisor_->record().tunables;
    t.spawn_ready_timeout = 20s;
    t.spawn_ready_poll_interval = 40ms;
    t.backoff = {10ms, 20ms, 40ms, 80ms, 160ms};
    t.spawn_wait_delay = 500ms;
    t.gateway_graceful_stop_timeout = 2s;
    routing_ = WireEgressRouting(*supervisor_, {.clock = &clock_, .after_func = timers_.Func()});
    WireEgressPolicy(routing_.store.get(), managed_, {});
    routing_.broker->SetEgressApprovalPresenter(
        [this](const EgressApprovalRequest& r) {
          const std::lock_guard lock(mu_);
          prompts_.push_back(r);
          cv_.notify_all();
        },
        [this](const EgressApprovalResolution& r) {
          const std::lock_guard lock(mu_);
          settled_.push_back(r);
          cv_.notify_all();
        });
  }
  void TearDown() override {
    supervisor_->Close();
    sidecar::egress::SetEgressDiagDir({});
    applog::CapturedLogTest::TearDown();
  }
  std::size_t LogLines(std::string_view needle) const {
    std::size_t n = 0;
    for (const std::string& line : sink_.Writes()) n += line.find(needle) != std::string::npos;
    return n;
  }

  void SetRouting(bool on) {
    home_.Write("desktop/feature_flags.json",
                fmt::format(R"({{"version": 1, "flags": {{"egressPolicyRouting": {}}}}})", on ? "true" : "false"));
  }

  // Starts the engine and returns what it was launched with.
  sidecar::testing::Launch RunEngine() {
    const std::size_t before = Launches().size();
    EXPECT_TRUE(supervisor_->Start().has_value());
    EXPECT_TRUE(supervisor_->WaitForRunning(60s));
    const auto launches = Launches();
    EXPECT_GT(launches.size(), before);
    return launches.empty() ? sidecar::testing::Launch{} : launches.back();
  }
  std::vector<sidecar::testing::Launch> Launches() const {
    return sidecar::testing::ReadLaunches(home_.agent_home() / "standin-engine" / "runs");
  }
  static std::string EnvOf(const sidecar::testing::Launch& launch, std::string_view name) {
    for (const std::string& entry : launch.env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        return entry.substr(name.size() + 1);
      }
    }
    return "<unset>";
  }
  std::string Target(std::string_view host) const { return fmt::format("http://{}:{}/echo", host, target_.port()); }

  // Waits until `count` questions were shown.
  std::vector<EgressApprovalRequest> WaitPrompts(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return prompts_.size() >= count; });
    return prompts_;
  }
  std::vector<EgressApprovalResolution> WaitSettled(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return settled_.size() >= count; });
    return settled_;
  }
  std::size_t PromptCount() {
    const std::lock_guard lock(mu_);
    return prompts_.size();
  }

  // curl through the proxy: (pid, headers and body, status line and all).
  std::pair<pid_t, std::future<std::string>> Curl(const std::string& proxy_url, const std::string& target) {
    auto child = std::make_shared<testsupport::ChildProcess>(
        testsupport::SpawnProgram("/usr/bin/curl", {"-s", "-i", "--max-time", "90", "-x", proxy_url, target},
                                  {.capture_stdout = true})
            .value());
    const pid_t pid = child->pid();
    return {pid, std::async(std::launch::async, [child] { return child->ReadStdout(120s).value_or(""); })};
  }

  testsupport::TempHome home_;
  sidecar::testing::ScopedEnv env_;
  testsupport::LoopbackServer target_;
  std::unique_ptr<TestProxy> upstream_;
  std::filesystem::path managed_;
  clock::FakeClock clock_{std::chrono::system_clock::now()};
  FakeTimers timers_;
  std::unique_ptr<sidecar::Supervisor> supervisor_;
  EgressRouting routing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EgressApprovalRequest> prompts_;
  std::vector<EgressApprovalResolution> settled_;
};

TEST_F(EgressRoutingEngine, AllowListedHostPassesAndUnknownHostsAreAskedOncePerListener) {
  env_.Set("NO_PROXY", "a.example,b.example,.c.example");
  const sidecar::testing::Launch launch = RunEngine();
  const std::string router = EnvOf(launch, "HTTPS_PROXY");
  ASSERT_TRUE(router.starts_with("http://zolt:")) << router;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    EXPECT_EQ(EnvOf(launch, name), router) << name;
  }
  EXPECT_EQ(EnvOf(launch, "NO_PROXY"), std::string(sidecar::spawnenv::kDefaultNoProxy));
  EXPECT_EQ(EnvOf(launch, "NO_PROXY").size(), 104u);
  EXPECT_EQ(EnvOf(launch, "ZOLT_PROXY_ORIGIN"), "egress-policy");
  EXPECT_EQ(supervisor_->EgressGatewayStatus(), (sidecar::EgressGatewayStatus{true, false}));
  constexpr std::string_view kNotice =
      "egress policy routing is on: NO_PROXY entries beyond the default exemptions are not handed to the daemon "
      "dropped=3";
  EXPECT_EQ(LogLines(kNotice), 1u) << sink_.All();

  // The engine's own HTTP client, told the router, fetches a listed host; the
  // router goes direct, so the test proxy maps the name instead: point the
  // router at it as the user's proxy would be.
  supervisor_->EgressRouter()->setUpstream(fmt::format("http://127.0.0.1:{}", upstream_->port()));
  const auto fetched = standin::HttpCall(supervisor_->EndpointURL(), "POST", "/api/standin/fetch",
                                         {{"Content-Type", "application/json"}},
                                         nlohmann::json{{"url", Target("allowed.test")}, {"tunnel", true}}.dump(), 60s);
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  const auto fetch = nlohmann::json::parse(fetched.body);
  EXPECT_EQ(fetch["status"], 200) << fetch.dump();
  EXPECT_EQ(fetch["body"], "echo:GET");
  EXPECT_EQ(PromptCount(), 0u);

  // An unknown host from a curl child: one question naming curl.
  auto [pid, answer] = Curl(router, Target("unknown.test"));
  const auto prompts = WaitPrompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].domain, "unknown.test");
  EXPECT_EQ(prompts[0].lane, "kernel_sidecar");
  EXPECT_EQ(prompts[0].requester.pid, pid);
  EXPECT_EQ(prompts[0].requester.process, "curl");
  ASSERT_TRUE(routing_.broker->ResolveEgressApproval(prompts[0].id, "allow_once").has_value());
  const std::string curl_out = answer.get();
  EXPECT_NE(curl_out.find("200 OK"), std::string::npos) << curl_out;
  EXPECT_NE(curl_out.find("echo:GET"), std::string::npos) << curl_out;

  // Allowed once for this listener: no second question.
  const ProxyAnswer repeat = ProxyGet(router, Target("unknown.test"));
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(PromptCount(), 1u);
  const auto report = sidecar::egress::ReadEgressPolicyDiag(home_.agent_home());
  ASSERT_TRUE(report.available);
  ASSERT_FALSE(report.decisions.empty());
  EXPECT_EQ(report.decisions.front().domain, "unknown.test");
  EXPECT_EQ(report.decisions.front().detail, "allow_once");

  // A gateway restart: one engine restart, a new listener, asked again.
  ASSERT_TRUE(supervisor_->RestartEgressGateway().has_value());
  ASSERT_TRUE(supervisor_->WaitForRunning(60s));
  ASSERT_TRUE(sidecar::testing::Eventually([&] { return Launches().size() == 2; }));
  const std::string next_router = EnvOf(Launches().back(), "HTTPS_PROXY");
  EXPECT_NE(next_router, router);
  EXPECT_EQ(LogLines(kNotice), 1u);  // Once per process.
  EXPECT_NE(ProxyGet(router, Target("unknown.test")).status, 200);  // The old listener is gone.
  supervisor_->EgressRouter()->setUpstream(fmt::format("http://127.0.0.1:{}", upstream_->port()));
  auto again = std::async(std::launch::async, [&] { return ProxyGet(next_router, Target("unknown.test")); });
  ASSERT_EQ(WaitPrompts(2).size(), 2u);
  ASSERT_TRUE(routing_.broker->ResolveEgressApproval(WaitPrompts(2)[1].id, "deny").has_value());
  const ProxyAnswer refused = again.get();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.deny, "prompt_denied");
  EXPECT_EQ(refused.body, "egress denied by policy\n");
}

TEST_F(EgressRoutingEngine, DenyCoolsDownUnansweredTimesOutAndTheNinthQuestionIsRefused) {
  const std::string router = EnvOf(RunEngine(), "HTTPS_PROXY");
  supervisor_->EgressRouter()->setUpstream(fmt::format("http://127.0.0.1:{}", upstream_->port()));

  auto denied = std::async(std::launch::async, [&] { return ProxyGet(router, Target("deny.test")); });
  ASSERT_EQ(WaitPrompts(1).size(), 1u);
  ASSERT_TRUE(routing_.broker->ResolveEgressApproval(WaitPrompts(1)[0].id, "deny").has_value());
  EXPECT_EQ(denied.get().deny, "prompt_denied");
  clock_.Advance(30s);
  const ProxyAnswer cooled = ProxyGet(router, Target("deny.test"));
  EXPECT_EQ(cooled.status, 403);
  EXPECT_EQ(cooled.deny, "prompt_cooldown");
  EXPECT_EQ(PromptCount(), 1u);
  clock_.Advance(31s);
  auto unanswered = std::async(std::launch::async, [&] { return ProxyGet(router, Target("deny.test")); });
  ASSERT_EQ(WaitPrompts(2).size(), 2u);
  timers_.FireAll();  // Sixty seconds pass without an answer.
  EXPECT_EQ(unanswered.get().deny, "prompt_timeout");
  const auto settled = WaitSettled(2);
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[1].action, "timeout");

  std::vector<std::future<ProxyAnswer>> parked;
  for (int i = 0; i < 8; ++i) {
    parked.push_back(std::async(std::launch::async, [&, i] { return ProxyGet(router, Target(fmt::format("q{}.test", i))); }));
  }
  ASSERT_EQ(WaitPrompts(10).size(), 10u);
  const ProxyAnswer ninth = ProxyGet(router, Target("q8.test"));
  EXPECT_EQ(ninth.status, 403);
  EXPECT_EQ(ninth.deny, "prompt_queue_full");
  EXPECT_EQ(PromptCount(), 10u);

  // Two restarts at once: one engine restart, and the open questions end withdrawn.
  std::atomic<int> restarts{0};
  std::promise<void> joined;
  supervisor_->SetEgressGatewayRestartJoinHookForTest([&] { joined.set_value(); });
  auto joined_future = joined.get_future();
  supervisor_->SetEgressGatewayDaemonRestartForTest([&]() -> Result<void> {
    ++restarts;
    joined_future.wait_for(60s);
    return supervisor_->Restart();
  });
  auto first = std::async(std::launch::async, [&] { return supervisor_->RestartEgressGateway(); });
  auto second = std::async(std::launch::async, [&] { return supervisor_->RestartEgressGateway(); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(restarts.load(), 1);
  for (auto& p : parked) EXPECT_EQ(p.get().deny, "prompt_withdrawn");
  const auto all = WaitSettled(10);
  ASSERT_EQ(all.size(), 10u);
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_EQ(all[i].action, "withdrawn") << all[i].domain;
  EXPECT_TRUE(routing_.broker->PendingEgressApprovals().empty());
}

TEST_F(EgressRoutingEngine, AllowAlwaysAppendsTheHostToTheUsersList) {
  // The user's own proxy, as start-up stashed it, becomes the router's upstream.
  env_.Set("ZOLT_DAEMON_PROXY_HTTPS_PROXY", fmt::format("http://user:secret@127.0.0.1:{}", upstream_->port()));
  const sidecar::testing::Launch launch = RunEngine();
  const std::string router = EnvOf(launch, "HTTPS_PROXY");
  EXPECT_EQ(EnvOf(launch, "ZOLT_PROXY_ORIGIN"), fmt::format("egress-policy;http://127.0.0.1:{}", upstream_->port()));
  EXPECT_EQ(supervisor_->EgressRouter()->currentUpstream(),
            fmt::format("http://user:secret@127.0.0.1:{}", upstream_->port()));
  const std::string before = testsupport::TempHome::Read(home_.agent_home() / "settings.json").value();
  auto asked = std::async(std::launch::async, [&] { return ProxyGet(router, Target("always.test")); });
  ASSERT_EQ(WaitPrompts(1).size(), 1u);
  EXPECT_EQ(WaitPrompts(1)[0].domain, "always.test");
  ASSERT_TRUE(routing_.broker->ResolveEgressApproval(WaitPrompts(1)[0].id, "allow_always").has_value());
  EXPECT_EQ(asked.get().status, 200);
  const std::string after = testsupport::TempHome::Read(home_.agent_home() / "settings.json").value();
  auto old_doc = nlohmann::ordered_json::parse(before);
  auto new_doc = nlohmann::ordered_json::parse(after);
  EXPECT_EQ(new_doc["egressPolicy"]["allowedDomains"], nlohmann::ordered_json::array({"always.test"}));
  EXPECT_EQ(new_doc["egressPolicy"]["enabled"], true);
  for (const char* key : {"theme", "nested"}) EXPECT_EQ(new_doc[key].dump(), old_doc[key].dump()) << key;
}

TEST_F(EgressRoutingEngine, FailsClosedWhenTheRouterCannotListenAndStepsAsideWhenRoutingIsOff) {
  // An address that is not this machine's cannot be bound.
  supervisor_->EgressRouter()->SetListenAddressForTest("192.0.2.1");
  sidecar::testing::Launch launch = RunEngine();
  const std::string sentinel(sidecar::kEgressFailClosedProxy);
  EXPECT_TRUE(sentinel.ends_with(".invalid:80"));
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    EXPECT_EQ(EnvOf(launch, name), sentinel) << name;
  }
  EXPECT_EQ(EnvOf(launch, "ZOLT_PROXY_ORIGIN"), "egress-policy");
  EXPECT_EQ(supervisor_->record().egress_spawn_posture.load(), 2);
  EXPECT_EQ(supervisor_->EgressGatewayStatus(), (sidecar::EgressGatewayStatus{true, true}));

  // Routing switched off: the next spawn keeps the proxy variables as the
  // earlier legs left them, and the router is closed.
  supervisor_->EgressRouter()->SetListenAddressForTest("127.0.0.1");
  SetRouting(false);
  ASSERT_TRUE(supervisor_->RestartEgressGateway().has_value());
  ASSERT_TRUE(supervisor_->WaitForRunning(60s));
  ASSERT_TRUE(sidecar::testing::Eventually([&] { return Launches().size() == 2; }));
  launch = Launches().back();
  EXPECT_EQ(EnvOf(launch, "HTTPS_PROXY"), "<unset>");
  EXPECT_EQ(EnvOf(launch, "ZOLT_PROXY_ORIGIN").find("egress-policy"), std::string::npos);
  EXPECT_EQ(supervisor_->record().egress_spawn_posture.load(), 0);
  EXPECT_FALSE(supervisor_->EgressRouter()->alive());
  EXPECT_EQ(supervisor_->EgressGatewayStatus(), (sidecar::EgressGatewayStatus{false, false}));
}

TEST(EgressStorePolicy, DecisionsWithoutAStoreOrAPresenter) {
  testsupport::TempHome home;
  sidecar::egress::ResetEgressTelemetryForTest();
  sidecar::egress::SetEgressDiagDir(home.agent_home());
  home.Write("settings.json", R"({"egressPolicy": {"enabled": true, "allowedDomains": ["*.listed.test"]}})");
  home.Write("auth.yaml", "openai:\n  type: api_key\n  key: k\n  base_url: https://Models.Provider.Test:8443/v1\n");
  auto store = newEgressPolicyStore(home.agent_home());
  auto broker = std::make_shared<ApprovalBroker>(ApprovalBroker::Options{});
  struct Case {
    std::string name;
    std::shared_ptr<Store> store;
    std::shared_ptr<ApprovalBroker> broker;
    std::string host;
    bool allow;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no store", nullptr, broker, "a.listed.test", false, "policy_unavailable"},
      {"no store, host without a canonical form", nullptr, nullptr, "bad host!", false, "policy_unavailable"},
      {"listed by a wildcard", store, nullptr, "A.Listed.Test", true, ""},
      {"a configured provider", store, nullptr, "models.provider.test", true, ""},
      {"unlisted without a broker", store, nullptr, "other.test", false, "policy_denied"},
      {"unlisted without a presenter", store, broker, "other.test", false, "policy_denied"},
  };
  for (const Case& c : cases) {
    egressStorePolicy policy(c.store, c.broker);
    sidecar::egress::egressRequesterLookup lookup("kernel_sidecar", nullptr, 0, 0, std::nullopt);
    const auto verdict = policy.decideHost(c.host, lookup);
    EXPECT_EQ(verdict.allow, c.allow) << c.name;
    EXPECT_EQ(verdict.reason, c.reason) << c.name;
  }
  const auto report = sidecar::egress::ReadEgressPolicyDiag(home.agent_home());
  std::vector<std::string> seen;
  for (const auto& d : report.decisions) seen.push_back(d.domain + " " + d.verdict + " " + d.detail);
  EXPECT_EQ(seen, (std::vector<std::string>{"other.test denied policy_denied", "models.provider.test allowed baseline",
                                            "a.listed.test allowed user", "unparsable denied policy_unavailable",
                                            "a.listed.test denied policy_unavailable"}));
  sidecar::egress::SetEgressDiagDir({});
}

}  // namespace
}  // namespace zolt::egress
