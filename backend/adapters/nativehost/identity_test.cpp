#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/nativehost/service.h"
#include "backend/adapters/workspaceauthority/records.h"
#include "backend/contract/errors/error.h"
#include "backend/primitives/applog/capture_testing.h"

namespace zolt::nativehost {
namespace {

using namespace std::chrono_literals;

Service::Config On() {
  Service::Config config;
  config.enabled = [] { return true; };
  return config;
}

bool OwnerChanged(const Result<void>& result) {
  return !result.has_value() && errors::Is(result.error(), workspaceauthority::ErrOwnerChanged);
}

// --- Lineage activity.

TEST(NativeHostActivity, EachLineageHoldsActivityUntilItEndsAndReleasesOnce) {
  const struct {
    const char* name;
    std::function<void(Service&, const Launch&)> end;
  } cases[] = {
      {"revoked by the service", [](Service& s, const Launch&) { s.Revoke(); }},
      {"revoked by the launch", [](Service&, const Launch& l) { l.Revoke(); }},
      {"superseded", [](Service& s, const Launch&) { ASSERT_TRUE(s.BeginLaunch("/agent", 2).has_value()); }},
      {"listener closed", [](Service& s, const Launch&) { s.CloseListener(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(On());
    ASSERT_TRUE(service.SetListener("http://127.0.0.1:4567").has_value());
    std::vector<std::string> reasons;
    std::vector<int> released;  // Per lineage, in the order they began.
    service.SetLineageActivity([&](std::string_view reason) {
      reasons.emplace_back(reason);
      released.push_back(0);
      return [&released, n = released.size() - 1] { ++released[n]; };
    });
    auto launch = service.BeginLaunch("/agent", 1);
    ASSERT_TRUE(launch.has_value() && launch->has_value());
    ASSERT_EQ(reasons, std::vector<std::string>{"Zolt native host heartbeat"});
    EXPECT_EQ(released[0], 0);
    c.end(service, **launch);
    ASSERT_TRUE((*launch)->WaitDone(5s));
    EXPECT_EQ(released[0], 1);
    // Ending what has ended releases nothing more.
    (*launch)->Revoke();
    service.Revoke();
    EXPECT_EQ(released[0], 1);
  }
}

TEST(NativeHostActivity, ALineageBegunBeforeTheHoldIsInstalledHoldsNothing) {
  Service service(On());
  ASSERT_TRUE(service.SetListener("http://127.0.0.1:4567").has_value());
  auto before = service.BeginLaunch("/agent", 1);
  ASSERT_TRUE(before.has_value() && before->has_value());
  int held = 0, released = 0;
  service.SetLineageActivity([&](std::string_view) {
    ++held;
    return [&released] { ++released; };
  });
  service.Revoke();
  EXPECT_EQ(held, 0);
  EXPECT_EQ(released, 0);
  auto after = service.BeginLaunch("/agent", 2);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ(held, 1);
  service.Revoke();
  EXPECT_EQ(released, 1);
}

// --- Verification and the workspace commit.

TEST(NativeHostIdentity, InstallingACallbackInvalidatesUntilTheNextRead) {
  const struct {
    const char* name;
    std::function<void(Service&)> install;
  } cases[] = {
      {"commit", [](Service& s) { s.SetIdentityCommit([](const std::string&, const IdentityCommitGuard&) {
                                    return Result<void>{};
                                  }); }},
      {"scope provider", [](Service& s) { s.SetIdentityScopeProvider([] { return std::string("p/a"); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Config config = On();
    config.identity = [] { return std::string("actor"); };
    Service service(std::move(config));
    EXPECT_FALSE(service.VerifiedIdentityScope().second);  // Nothing read yet.
    service.IdentityChanged();
    EXPECT_TRUE(service.VerifiedIdentityScope().second);
    c.install(service);
    EXPECT_FALSE(service.VerifiedIdentityScope().second);
    service.IdentityChanged();
    EXPECT_TRUE(service.VerifiedIdentityScope().second);
  }
}

TEST(NativeHostIdentity, CommitOutcomeDecidesWorkspaceVerification) {
  const struct {
    const char* name;
    IdentityCommit commit;
    bool published;
    bool workspace;
  } cases[] = {
      {"publishes through the guard",
       [](const std::string&, const IdentityCommitGuard& guard) { return guard([] { return Result<void>{}; }); },
       true, true},
      {"commit fails", [](const std::string&, const IdentityCommitGuard&) -> Result<void> { return Fail("no_owner"); },
       false, false},
      {"publish step fails",
       [](const std::string&, const IdentityCommitGuard& guard) {
         return guard([]() -> Result<void> { return Fail("disk_full"); });
       },
       true, false},
      {"commit throws",
       [](const std::string&, const IdentityCommitGuard&) -> Result<void> { throw std::runtime_error("boom"); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Config config = On();
    config.identity = [] { return std::string("actor"); };
    config.identity_scope = [] { return std::string("profile/account"); };
    Service service(std::move(config));
    std::vector<std::string> committed;
    int published = 0;
    service.SetIdentityCommit([&](const std::string& scope, const IdentityCommitGuard& guard) {
      committed.push_back(scope);
      return c.commit(scope, [&](const PublishStep& step) {
        return guard([&]() -> Result<void> {
          ++published;
          return step();
        });
      });
    });
    service.IdentityChanged();
    EXPECT_EQ(committed, std::vector<std::string>{"profile/account"});
    EXPECT_EQ(published, c.published ? 1 : 0);
    // The read is taken either way; only the workspace flag follows the commit.
    EXPECT_EQ(service.IdentityGeneration(), 2u);
    EXPECT_EQ(service.VerifiedIdentityScope(), std::make_pair(std::string("profile/account"), c.workspace));
    EXPECT_EQ(service.CurrentIdentity().verified, true);
  }
}

TEST(NativeHostIdentity, AnOvertakenReadCannotPublishAndTheLaterReadWins) {
  Service::Config config = On();
  int reads = 0;  // Read with the request number order: the first read sees "s1".
  config.identity_scope = [&] { return std::string(++reads == 1 ? "s1" : "s2"); };
  Service service(std::move(config));
  std::promise<void> first_entered;
  std::promise<void> release_first;
  auto released = release_first.get_future().share();
  std::vector<std::string> published;
  Result<void> first_publish;
  int commits = 0;
  service.SetIdentityCommit([&](const std::string& scope, const IdentityCommitGuard& guard) -> Result<void> {
    if (++commits == 1) {
      first_entered.set_value();
      released.wait();
      first_publish = guard([&]() -> Result<void> {
        published.push_back(scope);
        return {};
      });
      return first_publish;
    }
    return guard([&]() -> Result<void> {
      published.push_back(scope);
      return {};
    });
  });
  std::thread first([&] { service.IdentityChanged(); });
  first_entered.get_future().wait();
  service.IdentityChanged();  // Requested later, completes first.
  release_first.set_value();
  first.join();
  EXPECT_TRUE(OwnerChanged(first_publish));
  EXPECT_EQ(published, std::vector<std::string>{"s2"});
  EXPECT_EQ(service.VerifiedIdentityScope(), std::make_pair(std::string("s2"), true));
  EXPECT_EQ(service.IdentityGeneration(), 2u);  // Only the later read was taken.
  // Both reads have settled: a snapshot's wait ends with the fresh read taken.
  EXPECT_TRUE(service.CurrentIdentity().verified);
}

// --- Snapshots.

TEST(NativeHostIdentity, NoServiceGivesAnEmptySnapshot) {
  const IdentitySnapshot s = CurrentIdentity(nullptr);
  EXPECT_EQ(s.actor_id, "");
  EXPECT_EQ(s.organization_id, "");
  EXPECT_EQ(s.generation, 0u);
  EXPECT_FALSE(s.verified);
  EXPECT_FALSE(static_cast<bool>(s.publish));
}

TEST(NativeHostIdentity, PublishRunsOnlyWhileNothingChangedSinceTheSnapshot) {
  struct World {
    std::unique_ptr<Service> service;
    std::string actor = "actor-1";
    std::optional<Launch> launch;
    void Begin() {
      auto l = service->BeginLaunch("/agent", 1);
      ASSERT_TRUE(l.has_value() && l->has_value());
      launch.emplace(std::move(**l));
    }
  };
  const struct {
    const char* name;
    std::function<void(World&)> before;  // Before the snapshot.
    std::function<void(World&)> change;  // Between snapshot and publish.
    bool runs;
  } cases[] = {
      {"nothing changed", [](World&) {}, [](World&) {}, true},
      {"nothing changed with a live lineage", [](World& w) { w.Begin(); }, [](World&) {}, true},
      {"same identity read again", [](World&) {}, [](World& w) { w.service->IdentityChanged(); }, true},
      {"listener replaced", [](World&) {},
       [](World& w) { ASSERT_TRUE(w.service->SetListener("http://127.0.0.1:4568").has_value()); }, false},
      {"listener closed", [](World&) {}, [](World& w) { w.service->CloseListener(); }, false},
      {"actor changed", [](World&) {},
       [](World& w) {
         w.actor = "actor-2";
         w.service->IdentityChanged();
       },
       false},
      {"verification invalidated", [](World&) {},
       [](World& w) { w.service->SetIdentityScopeProvider([] { return std::string(); }); }, false},
      {"lineage begun", [](World&) {}, [](World& w) { w.Begin(); }, false},
      {"lineage ended", [](World& w) { w.Begin(); }, [](World& w) { w.launch->Revoke(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Service::Config config = On();
    config.identity = [&w] { return w.actor; };
    config.identity_scope = [] { return std::string("profile/account"); };
    w.service = std::make_unique<Service>(std::move(config));
    ASSERT_TRUE(w.service->SetListener("http://127.0.0.1:4567").has_value());
    c.before(w);
    const IdentitySnapshot snapshot = w.service->CurrentIdentity();
    EXPECT_EQ(snapshot.actor_id, "actor-1");
    EXPECT_EQ(snapshot.organization_id, "profile/account");
    EXPECT_EQ(snapshot.generation, 2u);
    EXPECT_TRUE(snapshot.verified);
    c.change(w);
    bool ran = false;
    const Result<void> published = snapshot.publish([&]() -> Result<void> {
      ran = true;
      return Fail("step_error");  // The step's own error comes back.
    });
    EXPECT_EQ(ran, c.runs);
    if (c.runs) {
      ASSERT_FALSE(published.has_value());
      EXPECT_EQ(published.error().Text(), "step_error");
    } else {
      EXPECT_TRUE(OwnerChanged(published));
    }
  }
}

TEST(NativeHostIdentity, AnUnverifiedSnapshotOrAnAbsentStepNeverPublishes) {
  Service::Config config = On();
  bool fail = true;
  config.identity = [&]() -> std::string {
    if (fail) throw std::runtime_error("provider down");
    return "actor";
  };
  Service service(std::move(config));
  const IdentitySnapshot failed = service.CurrentIdentity();
  EXPECT_FALSE(failed.verified);
  EXPECT_EQ(service.IdentityGeneration(), 1u);  // Nothing taken.
  bool ran = false;
  EXPECT_TRUE(OwnerChanged(failed.publish([&]() -> Result<void> {
    ran = true;
    return {};
  })));
  EXPECT_FALSE(ran);
  fail = false;
  const IdentitySnapshot good = service.CurrentIdentity();
  EXPECT_TRUE(good.verified);
  EXPECT_TRUE(OwnerChanged(good.publish(PublishStep{})));
}

// --- Diagnostics.

// Keeps the diagnostic lines it receives; can hold the writer inside the
// first one, so the test controls how full the queue gets.
class DiagnosticSink final : public applog::Sink {
 public:
  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    cv_.wait(lock, [&] { return hold_.empty() || line.find(hold_) == std::string_view::npos; });
  }
  // Holds the writer inside a line that contains `text`; empty: holds nothing.
  void Hold(std::string text) {
    std::lock_guard lock(mu_);
    hold_ = std::move(text);
    cv_.notify_all();
  }
  // The lines once one contains `text` (bounded wait).
  std::vector<std::string> WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string hold_;
};

class NativeHostDiagnostics : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    applog::SetSink(&diagnostics_);
  }
  void TearDown() override {
    diagnostics_.Hold("");
    CapturedLogTest::TearDown();
  }
  std::size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  DiagnosticSink diagnostics_;
};

TEST_F(NativeHostDiagnostics, AFullQueueDropsLinesWithoutBlocking) {
  diagnostics_.Hold("held line");
  ReportDiagnostic("held line", "test", 1500ms);
  diagnostics_.WaitFor("held line");  // The writer is now inside the sink.
  for (int i = 0; i < 64 + 10; ++i) ReportDiagnostic("queued line " + std::to_string(i) + ";", "test", 1ms);
  diagnostics_.Hold("");
  // The last line that found room; everything before it is written first.
  diagnostics_.WaitFor("queued line 63;");
  ReportDiagnostic("marker line", "test", 0ms);
  const auto lines = diagnostics_.WaitFor("marker line");
  EXPECT_EQ(Count(lines, "queued line"), 64u);
  EXPECT_EQ(Count(lines, "queued line 64;"), 0u);
  EXPECT_EQ(Count(lines, "marker line"), 1u);
  EXPECT_EQ(Count(lines, "held line site=test elapsed_ms=1500"), 1u);
}

TEST_F(NativeHostDiagnostics, SlowIdentityWorkIsReportedAtEachSite) {
  const struct {
    const char* name;
    std::chrono::milliseconds threshold;
    bool reported;
  } cases[] = {
      {"everything counts as slow", 0ms, true},
      {"nothing is slow", 1h, false},
  };
  const char* sites[] = {"identity_read", "scope_provider", "identity_provider", "workspace_commit",
                         "workspace_publish"};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Config config = On();
    config.options.slow_section = c.threshold;
    config.identity = [] { return std::string("actor"); };
    config.identity_scope = [] { return std::string("p/a"); };
    Service service(std::move(config));
    service.SetIdentityCommit([](const std::string&, const IdentityCommitGuard& guard) {
      return guard([] { return Result<void>{}; });
    });
    service.IdentityChanged();
    const std::string marker = "round " + std::to_string(++round);
    ReportDiagnostic(marker, "test", 0ms);
    std::vector<std::string> lines = diagnostics_.WaitFor(marker);
    // Only this round's lines, up to its marker.
    auto end = std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(marker) != std::string::npos; });
    auto begin = std::find_if(std::make_reverse_iterator(end), lines.rend(), [&](const std::string& l) {
                   return l.find("round ") != std::string::npos;
                 }).base();
    lines.assign(begin, end);
    for (const char* site : sites) {
      SCOPED_TRACE(site);
      const std::string event = std::string(site) == "identity_read" ? "native host lock wait slow"
                                                                      : "identity read segment slow";
      EXPECT_EQ(Count(lines, event + " site=" + site + " "), c.reported ? 1u : 0u);
    }
    for (const std::string& l : lines) EXPECT_NE(l.find("[warn] nativehost: "), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace zolt::nativehost
