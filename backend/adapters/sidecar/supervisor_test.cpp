// The record: status changes, the event log, the status notifier's queue,
// waits, endpoint moves and adoption.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testsupport::TempHome;
using Steady = std::chrono::steady_clock;

void SetStatus(Supervisor& s, SidecarStatus status) {
  Record& r = s.record();
  const std::lock_guard lock(r.mu);
  r.SetStatusLocked(std::move(status));
}

std::vector<std::string> Kinds(const std::vector<SidecarEvent>& events) {
  std::vector<std::string> kinds;
  for (const SidecarEvent& e : events) kinds.push_back(e.kind);
  return kinds;
}

// Collects what a notifier receives; can hold the notifier until released.
class Recorder {
 public:
  void Receive(const std::string& item) {
    std::unique_lock lock(mu_);
    received_.push_back(item);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !stalled_; });
  }
  void Stall() {
    const std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void Release() {
    const std::lock_guard lock(mu_);
    stalled_ = false;
    cv_.notify_all();
  }
  // Waits until `count` items arrived (or a generous bound passed).
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return received_.size() >= count; });
    return received_;
  }
  std::vector<std::string> Received() {
    const std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  bool stalled_ = false;
};

TEST(SidecarSupervisor, NewIsIdleOnTheDefaultEndpointAndReadersHaveDefaults) {
  TempHome home;
  auto s = Supervisor::New(home.agent_home());
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(s->Status()));
  EXPECT_EQ(s->EndpointURL(), "http://127.0.0.1:9700");
  EXPECT_EQ(s->AgentHome(), home.agent_home().string());
  EXPECT_TRUE(s->Events().empty());
  EXPECT_TRUE(s->CloudExecutionAllowedForSpawn());
  EXPECT_FALSE(s->SessionImportExtendedSourcesEnabledForSpawn());
  s->SetCloudExecutionPolicyReader([] { return false; });
  s->SetSessionImportExtendedSourcesEnabledReader([] { return true; });
  EXPECT_FALSE(s->CloudExecutionAllowedForSpawn());
  EXPECT_TRUE(s->SessionImportExtendedSourcesEnabledForSpawn());
  EXPECT_TRUE(s->PreSwitchOn("x", true));
  s->SetPreSwitch([](std::string_view name, bool) { return name == "on"; });
  EXPECT_TRUE(s->PreSwitchOn("on", false));
  EXPECT_FALSE(s->PreSwitchOn("off", true));
}

TEST(SidecarSupervisor, StatusChangesAreDecidedByLabel) {
  TempHome home;
  Recorder seen;
  auto s = Supervisor::New(home.agent_home());
  s->SetStatusChangedNotifier([&](const SidecarStatus& st) { seen.Receive(StatusEventLabel(st)); });

  SetStatus(*s, StatusRunning{.pid = 7});
  SetStatus(*s, StatusRunning{.pid = 7});
  SetStatus(*s, StatusBootShell{.pid = 7, .since = WallTime{} + 1s});
  SetStatus(*s, StatusBootShell{.pid = 7, .since = WallTime{} + 2s});  // Same label: no change.
  SetStatus(*s, StatusBackoff{.attempts = 1, .reason = "busy\nfirst"});
  SetStatus(*s, StatusBackoff{.attempts = 1, .reason = "busy\nsecond"});  // Only the second line differs.
  SetStatus(*s, StatusBackoff{.attempts = 2, .reason = "busy"});

  const std::vector<std::string> expected = {"running (pid 7)", "sidecar.StatusBootShell", "backoff #1: busy",
                                             "backoff #2: busy"};
  EXPECT_EQ(seen.WaitFor(expected.size()), expected);
  const std::vector<SidecarEvent> events = s->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].detail, "idle → running (pid 7)");
  EXPECT_EQ(events[3].detail, "backoff #1: busy → backoff #2: busy");
  // The stored value is still the newest, even without a label change.
  const SidecarStatus now = s->Status();
  const auto* backoff = std::get_if<StatusBackoff>(&now);
  ASSERT_NE(backoff, nullptr);
  EXPECT_EQ(backoff->attempts, 2);
}

TEST(SidecarSupervisor, EventLogKeepsTheNewest200WithDetailsCutAt400CodePoints) {
  TempHome home;
  auto s = Supervisor::New(home.agent_home());
  Record& r = s->record();
  std::string exactly_400;
  for (int i = 0; i < 400; ++i) exactly_400 += "é";  // Two bytes each.
  {
    const std::lock_guard lock(r.mu);
    r.RecordEventLocked("a", exactly_400);
    r.RecordEventLocked("b", exactly_400 + "x");
    for (int i = 0; i < 199; ++i) r.RecordEventLocked("fill", std::to_string(i));
  }
  const std::vector<SidecarEvent> events = s->Events();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().kind, "b");  // "a" was evicted by the 201st.
  EXPECT_EQ(events.front().detail, exactly_400 + "…");
  EXPECT_EQ(events.back().detail, "198");

  TempHome other;
  auto t = Supervisor::New(other.agent_home());
  {
    const std::lock_guard lock(t->record().mu);
    t->record().RecordEventLocked("a", exactly_400);
  }
  EXPECT_EQ(t->Events().at(0).detail, exactly_400);
}

TEST(SidecarSupervisor, StatusChangesBeforeTheFirstNotifierAreNotDelivered) {
  TempHome home;
  Recorder seen;
  auto s = Supervisor::New(home.agent_home());
  SetStatus(*s, StatusStarting{.pid = 1});
  EXPECT_EQ(Kinds(s->Events()), std::vector<std::string>{"transition"});
  s->SetStatusChangedNotifier([&](const SidecarStatus& st) { seen.Receive(StatusEventLabel(st)); });
  SetStatus(*s, StatusRunning{.pid = 1});
  EXPECT_EQ(seen.WaitFor(1), std::vector<std::string>{"running (pid 1)"});
}

TEST(SidecarSupervisor, StalledNotifierGetsTheQueueInOrderThenTheNewest) {
  TempHome home;
  Recorder seen;
  auto s = Supervisor::New(home.agent_home());
  seen.Stall();
  s->SetStatusChangedNotifier([&](const SidecarStatus& st) { seen.Receive(StatusEventLabel(st)); });

  // The first change is taken by the delivery task and stalls there.
  SetStatus(*s, StatusStarting{.pid = 0});
  ASSERT_EQ(seen.WaitFor(1).size(), 1u);
  constexpr int kChanges = 100;
  for (int pid = 1; pid < kChanges; ++pid) SetStatus(*s, StatusStarting{.pid = pid});

  // 64 fit into the queue; each later one replaced the waiting resync status.
  std::vector<std::string> dropped;
  for (const SidecarEvent& e : s->Events()) {
    if (e.kind == "notify_dropped") dropped.push_back(e.detail);
  }
  ASSERT_EQ(dropped.size(), static_cast<std::size_t>(kChanges - 1 - 64));
  EXPECT_EQ(dropped.front(), "starting (pid 65)");
  EXPECT_EQ(dropped.back(), "starting (pid 99)");

  seen.Release();
  std::vector<std::string> expected;
  for (int pid = 0; pid <= 64; ++pid) expected.push_back("starting (pid " + std::to_string(pid) + ")");
  expected.push_back("starting (pid 99)");
  EXPECT_EQ(seen.WaitFor(expected.size()), expected);

  // A change after the backlog is delivered normally, once.
  SetStatus(*s, StatusRunning{.pid = 99});
  expected.push_back("running (pid 99)");
  EXPECT_EQ(seen.WaitFor(expected.size()), expected);
}

TEST(SidecarSupervisor, ReplacingTheStatusNotifierKeepsOneDeliveryTask) {
  TempHome home;
  Recorder first;
  Recorder second;
  auto s = Supervisor::New(home.agent_home());
  s->SetStatusChangedNotifier([&](const SidecarStatus& st) { first.Receive(StatusEventLabel(st)); });
  SetStatus(*s, StatusStarting{.pid = 1});
  ASSERT_EQ(first.WaitFor(1).size(), 1u);
  s->SetStatusChangedNotifier([&](const SidecarStatus& st) { second.Receive(StatusEventLabel(st)); });
  for (int pid = 2; pid <= 20; ++pid) SetStatus(*s, StatusStarting{.pid = pid});
  std::vector<std::string> expected;
  for (int pid = 2; pid <= 20; ++pid) expected.push_back("starting (pid " + std::to_string(pid) + ")");
  // One task delivers each status once and in order.
  EXPECT_EQ(second.WaitFor(expected.size()), expected);
  EXPECT_EQ(first.Received().size(), 1u);
}

TEST(SidecarSupervisor, WaitForRunningDecidesAtOnceOrWaitsOutItsTimeout) {
  const struct {
    const char* name;
    SidecarStatus status;
    std::optional<bool> at_once;  // nullopt: waits the whole timeout, then false.
  } cases[] = {
      {"running", StatusRunning{.pid = 1}, true},
      {"adopted", StatusRunningAdopted{}, true},
      {"gave up", StatusGaveUp{.code = "spawn_failed", .reason = "x"}, false},
      {"binary missing", StatusBinaryMissing{}, false},
      {"incompatible", StatusIncompatible{.reason = "x"}, false},
      {"backoff", StatusBackoff{.attempts = 1}, std::nullopt},
      {"unresponsive", StatusUnresponsive{.pid = 1}, std::nullopt},
      {"idle", StatusIdle{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    auto s = Supervisor::New(home.agent_home());
    SetStatus(*s, c.status);
    const auto timeout = c.at_once ? std::chrono::nanoseconds(60s) : std::chrono::nanoseconds(50ms);
    const Steady::time_point start = Steady::now();
    const bool running = s->WaitForRunning(timeout);
    const auto took = Steady::now() - start;
    if (c.at_once) {
      EXPECT_EQ(running, *c.at_once);
      EXPECT_LT(took, timeout / 2);
    } else {
      EXPECT_FALSE(running);
      EXPECT_GE(took, timeout);
    }
  }
}

// The bounded wait of start-up tasks: each way it can end, none of them by
// waiting out its 60 s limit.
TEST(SidecarSupervisor, WaitForRunningUntilEndsOnEveryAnswer) {
  const auto never = ctx::Context::Background();
  {
    SCOPED_TRACE("running");
    TempHome home;
    std::shared_ptr<Supervisor> s = Supervisor::New(home.agent_home());
    std::thread later([&] {
      std::this_thread::sleep_for(400ms);
      SetStatus(*s, StatusRunning{.pid = 1});
    });
    EXPECT_TRUE(WaitForRunningUntil(s, never, 60s));
    later.join();
  }
  {
    SCOPED_TRACE("gave up after several slices");
    TempHome home;
    std::shared_ptr<Supervisor> s = Supervisor::New(home.agent_home());
    std::thread later([&] {
      std::this_thread::sleep_for(600ms);
      SetStatus(*s, StatusGaveUp{.code = "spawn_failed", .reason = "x"});
    });
    const Steady::time_point start = Steady::now();
    EXPECT_FALSE(WaitForRunningUntil(s, never, 60s));
    EXPECT_LT(Steady::now() - start, 30s);
    later.join();
  }
  {
    SCOPED_TRACE("the caller's context ends");
    TempHome home;
    std::shared_ptr<Supervisor> s = Supervisor::New(home.agent_home());
    ctx::Cancelable quit = ctx::WithCancel(never);
    std::thread later([&] {
      std::this_thread::sleep_for(300ms);
      quit.cancel();
    });
    const Steady::time_point start = Steady::now();
    EXPECT_FALSE(WaitForRunningUntil(s, quit.context, 60s));
    EXPECT_LT(Steady::now() - start, 30s);
    later.join();
  }
  {
    SCOPED_TRACE("the supervisor is gone");
    std::weak_ptr<Supervisor> gone;
    {
      TempHome home;
      const std::shared_ptr<Supervisor> s = Supervisor::New(home.agent_home());
      gone = s;
    }
    EXPECT_FALSE(WaitForRunningUntil(gone, never, 60s));
  }
  {
    SCOPED_TRACE("the limit");
    TempHome home;
    std::shared_ptr<Supervisor> s = Supervisor::New(home.agent_home());
    EXPECT_FALSE(WaitForRunningUntil(s, never, 300ms));
  }
}

TEST(SidecarSupervisor, WaitsWakeOnAStatusChange) {
  TempHome home;
  auto s = Supervisor::New(home.agent_home());
  std::thread changer([&] {
    // The waits below must wake for these changes long before their timeout.
    SetStatus(*s, StatusStarting{.pid = 5});
    SetStatus(*s, StatusGaveUp{.code = "readiness_timeout", .reason = "never ready"});
  });
  const Steady::time_point start = Steady::now();
  s->WaitForInitialDecision(60s);
  EXPECT_FALSE(s->WaitForRunning(60s));
  EXPECT_LT(Steady::now() - start, 30s);
  changer.join();

  TempHome idle_home;
  auto idle = Supervisor::New(idle_home.agent_home());
  const Steady::time_point idle_start = Steady::now();
  idle->WaitForInitialDecision(30ms);
  EXPECT_GE(Steady::now() - idle_start, 30ms);
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(idle->Status()));
}

TEST(SidecarSupervisor, RedirectAndAdoptionMoveTheEndpointAndCountGenerations) {
  TempHome home;
  Recorder urls;
  auto s = Supervisor::New(home.agent_home());
  s->SetEndpointChangedNotifier([&](const std::string& url) { urls.Receive(url); });
  Record& r = s->record();
  {
    const std::lock_guard lock(r.mu);
    EXPECT_EQ(r.RedirectGatewayToPortLocked(9700), "http://127.0.0.1:9700");  // Same URL: no notice.
  }
  EXPECT_TRUE(s->PortRedirected());
  {
    const std::lock_guard lock(r.mu);
    EXPECT_EQ(r.RedirectGatewayToPortLocked(41234), "http://127.0.0.1:41234");
  }
  EXPECT_EQ(urls.WaitFor(1), std::vector<std::string>{"http://127.0.0.1:41234"});
  EXPECT_EQ(s->EndpointURL(), "http://127.0.0.1:41234");
  EXPECT_EQ(r.CurrentProbeEndpointURL(), "http://127.0.0.1:41234");

  bool newly = false;
  {
    const std::lock_guard lock(r.mu);
    r.attempts = 3;
    newly = r.MarkAdoptedLocked("http://127.0.0.1:41234");
  }
  EXPECT_TRUE(newly);
  EXPECT_EQ(s->BootEpoch(), 1u);
  EXPECT_TRUE(std::holds_alternative<StatusRunningAdopted>(s->Status()));
  // The new generation is announced even though the URL stayed the same.
  EXPECT_EQ(urls.WaitFor(2).size(), 2u);
  {
    const std::lock_guard lock(r.mu);
    EXPECT_EQ(r.attempts, 0);
    newly = r.MarkAdoptedLocked("http://127.0.0.1:41234");
  }
  EXPECT_FALSE(newly);
  EXPECT_EQ(s->BootEpoch(), 1u);

  {
    const std::lock_guard lock(r.mu);
    r.ResetGatewayRedirectLocked();
  }
  EXPECT_FALSE(s->PortRedirected());
  EXPECT_EQ(s->EndpointURL(), "http://127.0.0.1:9700");
  EXPECT_EQ(urls.WaitFor(3).size(), 3u);
}

TEST(SidecarSupervisor, GatewayCacheScopeDropsEveryTrailingSlash) {
  EXPECT_EQ(GatewayCacheScope("http://127.0.0.1:9700/", 3), "sidecar:http://127.0.0.1:9700#3");
  EXPECT_EQ(GatewayCacheScope("http://127.0.0.1:9700//", 0), "sidecar:http://127.0.0.1:9700#0");
  EXPECT_EQ(GatewayCacheScope("", 0), "sidecar:#0");
}

TEST(SidecarSupervisor, GatewayEndpointHostAndPort) {
  const struct {
    std::string url;
    std::string host;
    int port;  // 0: the URL is refused.
  } cases[] = {
      {"http://127.0.0.1:9700", "127.0.0.1", 9700},
      {"http://127.0.0.1:9700/api", "127.0.0.1", 9700},
      {"http://localhost", "localhost", 80},
      {"https://example.com/x", "example.com", 443},
      {"http://[::1]:8080/", "::1", 8080},
      {"http://[::1]", "::1", 80},
      {"not a url", "", 0},
      {"http://host:99999", "", 0},
      {"http://host:0", "", 0},
      {"http:///path", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto where = ParseGatewayEndpoint(c.url);
    ASSERT_EQ(where.has_value(), c.port != 0);
    if (!where) continue;
    EXPECT_EQ(where->host, c.host);
    EXPECT_EQ(where->port, c.port);
  }
}

}  // namespace
}  // namespace zolt::sidecar
