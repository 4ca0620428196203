// The governance overlay publisher against the engine stand-in run by the
// real supervisor: the stand-in keeps the overlay's revision and answers a
// conflict as the engine does; scripted replies stand for an engine that is
// down or refuses. Pacing is shortened (the retry wait is 10 s in the
// program).

#include "backend/modules/sidecar/memorygovernance/overlay_publisher.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/oneshot/oneshot_testing.h"
#include "backend/modules/sidecar/wiring/provenance_gate.h"
#include "backend/primitives/applog/capture_testing.h"

namespace zolt::sidecar::memorygovernance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kWarning = "memory governance overlay not accepted by the kernel";

std::string Overlay(std::uint64_t revision, std::string_view marker) {
  return json{{"schema", "zolt.memory.governance_overlay.v1"},
              {"revision", revision},
              {"entries", {{"m1", {{"hidden", true}, {"textOverride", std::string(marker)}}}}}}
      .dump();
}

class OverlayPublisher : public oneshot::testing::SharedEngineTest {
 protected:
  void SetUp() override {
    SharedEngineTest::SetUp();
    applog::SetSink(&log_);
  }
  void TearDown() override {
    publisher_.reset();  // Its task ends before the sink goes.
    applog::SetSink(&applog::StderrSink());
    wiring::WireMemoryProvenanceGate({});
  }

  void Start(std::chrono::nanoseconds retry_wait) {
    publisher_ = KernelGovernanceOverlayPublisher(supervisor(), {.retry_wait = retry_wait, .attempt_timeout = 10s});
  }

  // The bodies of the overlay PUTs recorded so far, decoded.
  std::vector<json> Puts() const {
    std::vector<json> out;
    for (const auto& call : Calls("/api/memory/governance-overlay")) {
      out.push_back(json::parse(call["body"].get<std::string>(), nullptr, false));
    }
    return out;
  }
  bool PutsReach(std::size_t count) const {
    return sidecar::testing::Eventually([&] { return Puts().size() >= count; });
  }
  std::size_t Warnings() const {
    std::size_t n = 0;
    for (const auto& line : log_.Writes()) {
      if (line.find(kWarning) != std::string::npos) ++n;
    }
    return n;
  }
  std::string WarningLine() const {
    for (const auto& line : log_.Writes()) {
      if (line.find(kWarning) != std::string::npos) return line;
    }
    return "";
  }
  void ScriptPut(const json& replies) {
    Script(json::array({{{"method", "PUT"}, {"path", "/api/memory/governance-overlay"}, {"replies", replies}}}));
  }

  applog::CaptureSink log_;
  std::shared_ptr<GovernanceOverlayPublisher> publisher_;
};

// Revisions above anything an earlier test left in the shared engine.
std::uint64_t FreshRevision() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST_F(OverlayPublisher, RaisesTheRevisionAboveWhatTheEngineHolds) {
  Start(50ms);
  const json conflict = {{"code", "memory.version_conflict"},
                         {"message", "stale"},
                         {"retryable", false},
                         {"details", {{"storedRevision", 41}}}};
  ScriptPut({{{"status", 409}, {"body", conflict.dump()}}, {{"body", R"({"ok":true})"}}});
  publisher_->Publish(Overlay(40, "first"), 40);
  ASSERT_TRUE(PutsReach(2));
  auto puts = Puts();
  EXPECT_EQ(puts[0]["revision"], 40);
  EXPECT_EQ(puts[1]["revision"], 42) << "the retry goes above the engine's revision";
  EXPECT_EQ(puts[1]["entries"], puts[0]["entries"]);

  // A later, lower snapshot is raised above the learned revision too.
  publisher_->Publish(Overlay(30, "later"), 30);
  ASSERT_TRUE(PutsReach(3));
  puts = Puts();
  EXPECT_EQ(puts[2]["revision"], 42);
  EXPECT_EQ(puts[2]["entries"]["m1"]["textOverride"], "later");
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(OverlayPublisher, TheNewestSnapshotWinsWhileTheEngineIsDown) {
  Start(1s);
  const std::uint64_t base = FreshRevision();
  ScriptPut({{{"status", 503}, {"body", R"({"error":"memory store restarting"})"}}});
  publisher_->Publish(Overlay(base + 1, "first"), base + 1);
  ASSERT_TRUE(PutsReach(1));
  publisher_->Publish(Overlay(base + 2, "middle"), base + 2);
  publisher_->Publish(Overlay(base + 3, "third"), base + 3);
  ASSERT_EQ(engine().Call("DELETE", "/api/standin/routes", ""), 200);

  // The stand-in's own route takes the third.
  ASSERT_TRUE(sidecar::testing::Eventually([&] {
    const auto puts = Puts();
    return !puts.empty() && puts.back()["revision"] == base + 3;
  }));
  for (const auto& put : Puts()) EXPECT_NE(put["revision"], base + 2) << "the middle snapshot was sent";
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(OverlayPublisher, RefusalsEndWithOneWarningAndRetryableFailuresAreRetried) {
  const json below = {{"code", "memory.version_conflict"},
                      {"message", "stale"},
                      {"retryable", false},
                      {"details", {{"storedRevision", 5}}}};
  const struct {
    const char* name;
    json replies;
    std::string payload;
    std::string err;           // In the warning line.
    std::size_t puts;          // Before the warning.
  } cases[] = {
      {"conflict below ours", {{{"status", 409}, {"body", below.dump()}}}, Overlay(40, "x"),
       "kernel holds governance revision 5 below 40", 1},
      {"conflict without a revision", {{{"status", 409}, {"body", R"({"error":"conflict"})"}}}, Overlay(40, "x"),
       "HTTP 409 without a stored revision", 1},
      {"final refusal",
       {{{"status", 400}, {"body", R"({"code":"memory.invalid_request","message":"no","retryable":false})"}}},
       Overlay(40, "x"), "PUT /api/memory/governance-overlay -> HTTP 400", 1},
      {"legacy 503 is retried, then refused",
       {{{"status", 503}, {"body", R"({"error":"later"})"}}, {{"status", 400}, {"body", R"({"error":"bad"})"}}},
       Overlay(40, "x"), "PUT /api/memory/governance-overlay -> HTTP 400", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    Start(50ms);
    ScriptPut(c.replies);
    const std::size_t before = Warnings();
    publisher_->Publish(c.payload, 40);
    ASSERT_TRUE(sidecar::testing::Eventually([&] { return Warnings() > before; }));
    // No attempt follows a final one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Puts().size(), c.puts);
    EXPECT_EQ(Warnings(), before + 1);
    EXPECT_NE(WarningLine().find("err="), std::string::npos);
    bool named = false;
    for (const auto& line : log_.Writes()) named = named || line.find(c.err) != std::string::npos;
    EXPECT_TRUE(named) << c.err;
    publisher_.reset();
  }
}

TEST_F(OverlayPublisher, APayloadThatIsNotJSONIsSentUntilItWouldNeedRaising) {
  Start(50ms);
  const json conflict = {{"code", "memory.version_conflict"},
                         {"message", "stale"},
                         {"retryable", false},
                         {"details", {{"storedRevision", 9}}}};
  ScriptPut({{{"status", 409}, {"body", conflict.dump()}}});
  publisher_->Publish("not json", 3);
  ASSERT_TRUE(sidecar::testing::Eventually([&] { return Warnings() == 1; }));
  const auto calls = Calls("/api/memory/governance-overlay");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], "not json") << "sent unchanged while no higher revision was known";
  bool named = false;
  for (const auto& line : log_.Writes()) named = named || line.find("governance snapshot is not JSON") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(OverlayPublisher, AProvenanceGateEngineTakesOverlaysOnlyWithThePreSwitchOn) {
  SetFeatures({"memory_provenance_gate_v1"});
  const std::uint64_t revision = FreshRevision();
  Start(50ms);
  publisher_->Publish(Overlay(revision, "gated"), revision);
  ASSERT_TRUE(sidecar::testing::Eventually([&] { return !Calls("/api/health").empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Puts().empty()) << "published through a closed gate";

  std::mutex mu;
  std::vector<std::string> asked;  // Guarded by mu; written on the publisher's task.
  wiring::WireMemoryProvenanceGate([&](std::string_view name, bool fallback) {
    const std::lock_guard lock(mu);
    asked.emplace_back(name);
    return !fallback;  // On, where the default is off.
  });
  publisher_->Publish(Overlay(revision + 1, "open"), revision + 1);
  ASSERT_TRUE(PutsReach(1));
  EXPECT_EQ(Puts()[0]["revision"], revision + 1);
  publisher_.reset();
  const std::lock_guard lock(mu);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], "memory-provenance-gate");
}

}  // namespace
}  // namespace zolt::sidecar::memorygovernance
