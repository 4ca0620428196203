// The page bridge round trips against a page that answers through the real
// dispatcher, and the collect slots under a fake clock.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/modules/sessionmcp/pagebridge/bridge.h"
#include "backend/modules/sessionmcp/pagebridge/page_testing.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"

namespace zolt::sessionmcp::pagebridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A bridge bound for the page, with short waits and the page emitter.
struct Fixture {
  explicit Fixture(BridgeOptions options = {.reply_wait = 30s})
      : transport(NewDefaultBridge(EmitToPage, options)),
        bridge(transport),
        page({shell::bindings::Bind(&bridge)},
             {"session_mcp:deliver", "session_mcp:create", "session_mcp:archive_changed"}) {
    bridge.SetContext(page.window());
  }
  // Answers the next event on its own thread, as the page's script would.
  std::thread AnswerNext(std::size_t index, std::function<void(const json& payload)> answer) {
    return std::thread([this, index, answer = std::move(answer)] {
      const auto events = page.WaitEvents(index + 1);
      if (events.size() > index) answer(events[index].payload);
    });
  }
  std::shared_ptr<Bridge> transport;
  SessionMcpBridge bridge;
  testing::TestPage page;
};

TEST(PageBridge, DeliverRoundTripThroughThePage) {
  struct Case {
    const char* name;
    bool ok;
    std::string err;
    std::string want_error;  // "" for success.
  };
  const std::vector<Case> cases = {
      {"ok", true, "", ""},
      {"blank error", false, "   ", "delivery failed"},
      {"error kept as reported", false, "  target closed ", "  target closed "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Fixture f;
    const std::string req = "req-" + std::to_string(i);
    std::thread page = f.AnswerNext(0, [&](const json& payload) {
      f.page.Call("SessionMcpBridge.ReportSendResult", json::array({payload["req_id"], c.ok, c.err}));
    });
    auto result = f.bridge.Deliver(ctx::Context::Background(),
                                   {.req_id = req, .session_id = "s-2", .from_title = "From", .message = "hi"});
    page.join();
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Text(), c.want_error) << c.name;
    }
    const auto events = f.page.Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, "session_mcp:deliver");
    EXPECT_EQ(events[0].payload,
              (json{{"req_id", req}, {"session_id", "s-2"}, {"from_title", "From"}, {"message", "hi"}}));
  }
}

TEST(PageBridge, CreateRoundTripOutcomes) {
  struct Case {
    bool ok;
    std::string session_id;
    std::string err;
    std::string want;  // The id, or "!" + the error.
  };
  const std::vector<Case> cases = {
      {true, "  s-new ", "", "s-new"},
      {true, "   ", "", "!session was created but no session id was reported"},
      {false, "", "", "!session creation failed"},
      {false, "", "no room", "!no room"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::thread page = f.AnswerNext(0, [&](const json& payload) {
      f.page.Call("SessionMcpBridge.ReportCreateResult", json::array({payload["req_id"], c.ok, c.session_id, c.err}));
    });
    auto result = f.bridge.CreateSession(ctx::Context::Background(),
                                         {.req_id = "c1", .surface = "code", .cwd = "/w", .title = "T",
                                          .first_message = "go", .from_title = "P", .parent_session_id = "s-1"});
    page.join();
    const std::string got = result ? *result : "!" + result.error().Text();
    EXPECT_EQ(got, c.want);
    const auto events = f.page.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "session_mcp:create");
    EXPECT_EQ(events[0].payload, (json{{"req_id", "c1"}, {"surface", "code"}, {"cwd", "/w"}, {"title", "T"},
                                       {"first_message", "go"}, {"from_title", "P"}, {"parent_session_id", "s-1"}}));
  }
}

TEST(PageBridge, WaitsEndByTimeoutCancellationOrNoWindow) {
  Fixture timed({.reply_wait = 200ms});
  auto delivered = timed.bridge.Deliver(ctx::Context::Background(), {.req_id = "late"});
  ASSERT_FALSE(delivered.has_value());
  EXPECT_EQ(delivered.error().Text(), "timed out waiting for the desktop UI to deliver the message");
  auto created = timed.bridge.CreateSession(ctx::Context::Background(), {.req_id = "late-c"});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), "timed out waiting for the desktop UI to create the session");
  // A report after the requester gave up is dropped at once.
  const json late = timed.page.Call("SessionMcpBridge.ReportSendResult", json::array({"late", true, ""}));
  EXPECT_TRUE(late["error"].is_null()) << late.dump();

  Fixture cancelled;
  ctx::Cancelable call = ctx::WithCancel(ctx::Context::Background());
  auto pending = std::async(std::launch::async, [&] { return cancelled.bridge.Deliver(call.context, {.req_id = "x"}); });
  cancelled.page.WaitEvents(1);
  call.cancel();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(errors::Is(result.error(), ctx::ErrCanceled)) << result.error().Text();

  SessionMcpBridge windowless(NewDefaultBridge(EmitToPage, {}));
  for (const auto& error : {windowless.Deliver(ctx::Context::Background(), {.req_id = "a"}).error().Text(),
                            windowless.CreateSession(ctx::Context::Background(), {.req_id = "b"}).error().Text()}) {
    EXPECT_EQ(error, "desktop UI is not ready to deliver messages");
  }
  windowless.NotifyArchiveChanged("s-1", true);  // Dropped without a window.
}

TEST(PageBridge, ASecondRequestUnderOneIdKeepsItsQueue) {
  Fixture f;
  ctx::Cancelable first_call = ctx::WithCancel(ctx::Context::Background());
  auto first = std::async(std::launch::async, [&] { return f.bridge.Deliver(first_call.context, {.req_id = "dup"}); });
  f.page.WaitEvents(1);
  auto second =
      std::async(std::launch::async, [&] { return f.bridge.Deliver(ctx::Context::Background(), {.req_id = "dup"}); });
  f.page.WaitEvents(2);
  // The first request leaves; its clean-up must not take the second's queue.
  first_call.cancel();
  EXPECT_FALSE(first.get().has_value());
  f.page.Call("SessionMcpBridge.ReportSendResult", json::array({"dup", true, ""}));
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto result = second.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

TEST(PageBridge, ArchiveNoticeAndCurrentSession) {
  Fixture f;
  f.bridge.NotifyArchiveChanged("  s-9 ", true);
  const auto events = f.page.WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session_mcp:archive_changed");
  EXPECT_EQ(events[0].payload, (json{{"session_id", "s-9"}, {"archived", true}}));

  f.page.Call("SessionMcpBridge.SetCurrentSession", json::array({"  s-open  "}));
  EXPECT_EQ(f.page.Call("SessionMcpBridge.CurrentSessionID", json::array())["result"], "s-open");
  EXPECT_EQ(f.page.Call("SessionMcpBridge.ImageGenerationAvailableRoutes", json::array())["result"], json::array());
  EXPECT_EQ(f.page.Call("SessionMcpBridge.ImageGenerationAccountChannelAvailable", json::array())["result"], false);
  f.bridge.SetImageRoutesProbe([] { return std::vector<ImageGenerationRoute>{{"p1", true}}; });
  EXPECT_EQ(f.page.Call("SessionMcpBridge.ImageGenerationAvailableRoutes", json::array())["result"],
            (json::array({{{"provider", "p1"}, {"account_funded", true}}})));
}

TEST(CollectSlots, FirstResultWinsAndBlockingPausesTheAge) {
  clock::FakeClock clock(clock::WallTime{});
  SessionMcpBridge bridge(NewDefaultBridge(nullptr, {.clock = &clock}));

  bridge.ArmCollect("h1");
  EXPECT_EQ(bridge.CollectStatus("h1")->state, "pending");
  bridge.ReportCollectResult("h1", true, "first", "");
  bridge.ReportCollectResult("h1", false, "", "second");
  bridge.ReportCollectBlockedOnUser("h1", true);
  const auto ready = bridge.CollectStatus("h1");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->state, "ready");
  EXPECT_EQ(ready->excerpt, "first");
  EXPECT_FALSE(ready->blocked_on_user);
  bridge.ReportCollectResult("unknown", true, "x", "");
  EXPECT_FALSE(bridge.CollectStatus("unknown").has_value());

  // "kept": armed 20 minutes ago, 10 of them blocked; "gone": 16 minutes, never blocked.
  bridge.ArmCollect("kept");
  clock.Advance(4min);
  bridge.ArmCollect("gone");
  bridge.ReportCollectBlockedOnUser("kept", true);
  clock.Advance(10min);
  bridge.ReportCollectBlockedOnUser("kept", false);
  clock.Advance(6min);
  ASSERT_TRUE(bridge.CollectStatus("kept").has_value());
  EXPECT_FALSE(bridge.CollectStatus("gone").has_value());
  // Still blocked counts as paused too.
  bridge.ArmCollect("waiting");
  bridge.ReportCollectBlockedOnUser("waiting", true);
  clock.Advance(20min);
  const auto waiting = bridge.CollectStatus("waiting");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(waiting->blocked_on_user);
  EXPECT_FALSE(bridge.CollectStatus("kept").has_value());

  bridge.DisarmCollect("waiting");
  EXPECT_FALSE(bridge.CollectStatus("waiting").has_value());
}

TEST(CollectSlots, The129thArmEvictsTheSmallestSequence) {
  SessionMcpBridge bridge(NewDefaultBridge(nullptr, {}));
  for (int i = 0; i < 129; ++i) bridge.ArmCollect("h" + std::to_string(i));
  EXPECT_FALSE(bridge.CollectStatus("h0").has_value());
  EXPECT_TRUE(bridge.CollectStatus("h1").has_value());
  EXPECT_TRUE(bridge.CollectStatus("h128").has_value());
  // Re-arming a handle gives it a new sequence: it is no longer the oldest.
  bridge.ArmCollect("h1");
  bridge.ArmCollect("h129");
  EXPECT_TRUE(bridge.CollectStatus("h1").has_value());
  EXPECT_FALSE(bridge.CollectStatus("h2").has_value());
}

TEST(CollectSlots, ReportsAreCutAtTheirLimits) {
  const std::string exact(kExcerptLimit, 'a');
  // "é" (two bytes) spans the 4000-byte mark.
  const std::string spanning = std::string(kExcerptLimit - 1, 'b') + "é" + "tail";
  struct Case {
    bool ok;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, exact, exact},
      {true, spanning, std::string(kExcerptLimit - 1, 'b') + "…"},
      {false, std::string(600, 'e'), std::string(kCollectErrorLimit, 'e') + "…"},
      {true, std::string(3990, 'c') + "          " + "dddd", std::string(3990, 'c') + "…"},
  };
  for (const Case& c : cases) {
    SessionMcpBridge bridge(NewDefaultBridge(nullptr, {}));
    testing::TestPage page({shell::bindings::Bind(&bridge)}, {});
    bridge.ArmCollect("h");
    page.Call("SessionMcpBridge.ReportCollectResult", json::array({"h", c.ok, c.ok ? c.text : "", c.ok ? "" : c.text}));
    const auto snapshot = bridge.CollectStatus("h");
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(c.ok ? snapshot->excerpt : snapshot->err_msg, c.want);
  }
}

TEST(PageBridgeRegistry, FactoryAndEmitterAreUsedOnceInstalled) {
  EXPECT_NE(DefaultEmitter(), nullptr);
  int made = 0;
  InstallBridgeFactory([&](Emitter emit) {
    ++made;
    return NewDefaultBridge(std::move(emit), {});
  });
  SessionMcpBridge bridge;
  bridge.ArmCollect("h");
  EXPECT_EQ(made, 1);
  InstallBridgeFactory(nullptr);
}

}  // namespace
}  // namespace zolt::sessionmcp::pagebridge
