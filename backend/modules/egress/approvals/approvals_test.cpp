#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/modules/egress/approvals/broker.h"
#include "backend/modules/egress/approvals/egress_approval_api.h"
#include "backend/primitives/auditport/auditport.h"
#include "shell/events/events.h"
#include "shell/runtime/runtime.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::egress {
namespace {

using namespace std::chrono_literals;

// A real event hub behind a shell context, and the audit port, both recorded.
class PageAndAudit {
 public:
  PageAndAudit() {
    for (const char* name : {"egress:approval:request", "egress:approval:resolved"}) {
      hub_.On(name, [this, name = std::string(name)](const nlohmann::json& args) {
        std::lock_guard lock(mu_);
        events_.push_back({name, args.at(0)});
        cv_.notify_all();
      });
    }
    auditport::SetEmitter([this](const auditport::Event& e) {
      std::lock_guard lock(mu_);
      audits_.push_back(e);
    });
    context_ = std::make_shared<shell::runtime::Context>(shell::runtime::Context{nullptr, &hub_, "production"});
  }
  ~PageAndAudit() { auditport::SetEmitter({}); }

  std::shared_ptr<const shell::runtime::Context> context() const { return context_; }

  // Waits (generously: listeners run on tasks of their own) for `count` events.
  std::vector<std::pair<std::string, nlohmann::json>> WaitEvents(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<auditport::Event> Audits() {
    std::lock_guard lock(mu_);
    return audits_;
  }

 private:
  shell::shelllog::DefaultOutput output_;
  shell::shelllog::Logger log_{output_};
  shell::events::Events hub_{log_};
  std::shared_ptr<shell::runtime::Context> context_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<auditport::Event> audits_;
};

// Waits until the broker shows `count` open questions.
std::vector<EgressApprovalRequest> WaitPending(ApprovalBroker& broker, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<EgressApprovalRequest> pending;
  while ((pending = broker.PendingEgressApprovals()).size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return pending;
}

const Requester kEngine{"kernel_sidecar", 4242, "node"};

TEST(EgressApprovals, EveryOutcomeGivesOneResolvedEventAndOneAudit) {
  const struct {
    const char* action;  // What happens to the open question.
    bool allowed;
    std::string outcome;
  } cases[] = {
      {"allow_once", true, "allow_once"}, {"allow_always", true, "allow_always"}, {"deny", false, "deny"},
      {"timeout", false, "timeout"},      {"withdrawn", false, "withdrawn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    PageAndAudit page;
    std::vector<std::string> persisted;
    auto broker = std::make_shared<ApprovalBroker>(ApprovalBroker::Options{
        .timeout = std::string(c.action) == "timeout" ? 50ms : 60s,
        .cooldown = 60s,
        .max_open = 8,
        .persist_always = [&](const std::string& host) -> Result<void> {
          persisted.push_back(host);
          return Ok();
        }});
    auto api = NewEgressApprovalAPI(broker);
    EXPECT_TRUE(api->Pending()->empty());
    api->SetContext(page.context());
    const std::uint64_t generation = broker->BeginListener();

    auto asked = std::async(std::launch::async, [&] { return broker->Ask(kEngine, "api.example.com", generation); });
    const auto pending = WaitPending(*broker, 1);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id.rfind("egress-approval-", 0), 0u);
    if (std::string(c.action) == "withdrawn") {
      broker->EndListener(generation);
    } else if (std::string(c.action) != "timeout") {
      ASSERT_TRUE(api->Resolve(pending[0].id, c.action).has_value());
      auto again = api->Resolve(pending[0].id, c.action);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Text(),
                "egress approval " + pending[0].id + " is not pending (already resolved or timed out)");
    }
    const AskOutcome outcome = asked.get();
    EXPECT_EQ(outcome.allowed, c.allowed);
    EXPECT_EQ(outcome.reason, c.outcome);

    // Listeners run on tasks of their own, so the two may arrive in either order.
    auto events = page.WaitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    EXPECT_EQ(events[0].first, "egress:approval:resolved");
    EXPECT_EQ(events[0].second, (nlohmann::json{{"id", pending[0].id}, {"domain", "api.example.com"}, {"action", c.outcome}}));
    EXPECT_EQ(events[1].first, "egress:approval:request");
    EXPECT_EQ(events[1].second["domain"], "api.example.com");
    EXPECT_EQ(events[1].second["requester"]["pid"], 4242);
    const auto audits = page.Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].name, "egress_approval_resolved");
    EXPECT_EQ(std::get<std::string>(audits[0].fields[0].value), c.outcome);
    EXPECT_TRUE(audits[0].fields[1].hash);

    EXPECT_EQ(broker->CurrentAllowOnce()->Has("api.example.com"), c.allowed);
    EXPECT_EQ(persisted, c.outcome == "allow_always" ? std::vector<std::string>{"api.example.com"}
                                                     : std::vector<std::string>{});
    std::this_thread::sleep_for(100ms);  // No late duplicate arrives.
    EXPECT_EQ(page.WaitEvents(2).size(), 2u);
  }
}

TEST(EgressApprovals, TheNinthOpenQuestionIsRefusedAndARefusedKeyCoolsDown) {
  PageAndAudit page;
  auto broker = std::make_shared<ApprovalBroker>(ApprovalBroker::Options{});
  auto api = NewEgressApprovalAPI(broker);
  EXPECT_EQ(broker->Ask(kEngine, "early.example", broker->BeginListener()).reason, "unavailable");
  api->SetContext(page.context());
  const std::uint64_t generation = broker->BeginListener();

  std::vector<std::future<AskOutcome>> asks;
  for (int i = 0; i < 8; ++i) {
    asks.push_back(std::async(std::launch::async, [&, i] {
      return broker->Ask(kEngine, fmt::format("h{}.example", i), generation);
    }));
  }
  // A second connection of the same requester to an open host joins its question.
  auto joined = std::async(std::launch::async, [&] { return broker->Ask(kEngine, "h0.example", generation); });
  auto pending = WaitPending(*broker, 8);
  ASSERT_EQ(pending.size(), 8u);
  EXPECT_EQ(broker->Ask(kEngine, "ninth.example", generation).reason, "queue_full");

  auto unknown = api->Resolve(pending[0].id, "allow");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown egress approval action \"allow\"");
  for (const auto& q : pending) ASSERT_TRUE(api->Resolve(q.id, "deny").has_value());
  for (auto& a : asks) EXPECT_EQ(a.get().reason, "deny");
  EXPECT_EQ(joined.get().reason, "deny");
  EXPECT_EQ(broker->Ask(kEngine, "h3.example", generation).reason, "cooldown");
  // Another requester is not cooled down; answered at once through the end of its listener.
  auto other = std::async(std::launch::async, [&] {
    return broker->Ask({"kernel_sidecar", 1, "other"}, "h3.example", generation);
  });
  ASSERT_EQ(WaitPending(*broker, 1).size(), 1u);
  broker->EndListener(generation);
  EXPECT_EQ(other.get().reason, "withdrawn");
  EXPECT_EQ(page.WaitEvents(18).size(), 18u);  // Eight asked plus the other: a request and a resolution each.
}

// Timers that fire only when the test says so.
class FakeTimers {
 public:
  AfterFunc Func() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> action) {
      std::lock_guard lock(mu_);
      auto armed = std::make_shared<Armed>(Armed{delay, std::move(action), false});
      timers_.push_back(armed);
      return std::function<bool()>([this, armed] {
        std::lock_guard stop_lock(mu_);
        const bool was = !armed->stopped;
        armed->stopped = true;
        return was;
      });
    };
  }
  // Runs every timer still armed (on this task).
  void FireAll() {
    std::vector<std::shared_ptr<Armed>> due;
    {
      std::lock_guard lock(mu_);
      for (auto& t : timers_) {
        if (!t->stopped) {
          t->stopped = true;
          due.push_back(t);
        }
      }
    }
    for (auto& t : due) t->action();
  }
  std::chrono::nanoseconds LastDelay() {
    std::lock_guard lock(mu_);
    return timers_.empty() ? std::chrono::nanoseconds(0) : timers_.back()->delay;
  }

 private:
  struct Armed {
    std::chrono::nanoseconds delay;
    std::function<void()> action;
    bool stopped;
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<Armed>> timers_;
};

TEST(EgressApprovals, CooldownTimeoutAndEndedListenersFollowTheClock) {
  clock::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  FakeTimers timers;
  auto broker = std::make_shared<ApprovalBroker>(
      ApprovalBroker::Options{.clock = &clock, .after_func = timers.Func()});
  std::atomic<int> prompts{0};
  std::vector<EgressApprovalResolution> settled;
  std::mutex settled_mu;
  broker->SetEgressApprovalPresenter([&](const EgressApprovalRequest&) { ++prompts; },
                                     [&](const EgressApprovalResolution& r) {
                                       std::lock_guard lock(settled_mu);
                                       settled.push_back(r);
                                     });
  const std::uint64_t generation = broker->BeginListener();

  auto asked = std::async(std::launch::async, [&] { return broker->Ask(kEngine, "x.example", generation); });
  auto pending = WaitPending(*broker, 1);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].expires_at_ms, 1700000060000);
  EXPECT_EQ(timers.LastDelay(), std::chrono::seconds(60));
  ASSERT_TRUE(broker->ResolveEgressApproval(pending[0].id, "deny").has_value());
  EXPECT_EQ(asked.get().reason, "deny");
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(broker->Ask(kEngine, "x.example", generation).reason, "cooldown");
  EXPECT_EQ(prompts.load(), 1);
  clock.Advance(std::chrono::seconds(31));
  auto again = std::async(std::launch::async, [&] { return broker->Ask(kEngine, "x.example", generation); });
  ASSERT_EQ(WaitPending(*broker, 1).size(), 1u);
  EXPECT_EQ(prompts.load(), 2);
  timers.FireAll();  // Sixty seconds without an answer.
  EXPECT_EQ(again.get().reason, "timeout");
  EXPECT_EQ(broker->Ask(kEngine, "x.example", generation).reason, "cooldown");
  {
    std::lock_guard lock(settled_mu);
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled[1].action, "timeout");
  }

  // Questions of the same millisecond list by id text: 10 before 9.
  std::vector<std::future<AskOutcome>> asks;
  for (int i = 0; i < 8; ++i) {
    asks.push_back(std::async(std::launch::async, [&, i] {
      return broker->Ask({"kernel_sidecar", 100 + i, "p"}, "y.example", generation);
    }));
  }
  pending = WaitPending(*broker, 8);
  ASSERT_EQ(pending.size(), 8u);
  EXPECT_EQ(pending[0].id, "egress-approval-10");
  EXPECT_EQ(pending[7].id, "egress-approval-9");
  // A newer listener makes the older one's questions void: new asks of the
  // old generation are withdrawn at once, and its open ones when it ends.
  const std::uint64_t next = broker->BeginListener();
  EXPECT_EQ(broker->Ask(kEngine, "z.example", generation).reason, "withdrawn");
  // An answer between the end of a listener and the withdrawal becomes "withdrawn".
  ASSERT_TRUE(broker->ResolveEgressApproval(pending[0].id, "allow_once").has_value());
  broker->EndListener(generation);
  for (auto& a : asks) EXPECT_EQ(a.get().reason, "withdrawn");
  EXPECT_FALSE(broker->CurrentAllowOnce()->Has("y.example"));
  EXPECT_TRUE(broker->PendingEgressApprovals().empty());
  EXPECT_GT(next, generation);
}

TEST(EgressApprovals, WithoutABrokerNothingIsPendingAndAnswersFail) {
  auto api = NewEgressApprovalAPI(nullptr);
  ASSERT_TRUE(api->Pending().has_value());
  EXPECT_EQ(nlohmann::json(*api->Pending()).dump(), "[]");
  auto r = api->Resolve("egress-approval-1", "deny");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "egress approval broker unavailable");
}

}  // namespace
}  // namespace zolt::egress
