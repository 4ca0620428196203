#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "backend/adapters/mcpregistry/client/client.h"
#include "backend/adapters/mcpregistry/client/errors.h"
#include "backend/adapters/mcpregistry/client/registrar.h"
#include "backend/adapters/mcpregistry/testing/engine.h"
#include "standins/engine/standin_process.h"

namespace zolt::mcpregistry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const ctx::Context kCtx = ctx::Context::Background();

json Reply(int status, std::string body) { return {{"status", status}, {"body", std::move(body)}}; }

TEST(RegistryClient, WritesReadBackAndApplyTheServerBlockLast) {
  testing::Engine engine;
  Registry registry({.target = engine.source(), .blocked = [](std::string_view name) { return name == "blocked"; }});
  const Target target = engine.target();

  struct Case {
    const char* name;
    json config;
    json want;
  } cases[] = {
      {"plain", {{"command", "x"}}, {{"command", "x"}}},
      {"blocked", {{"command", "x"}}, {{"command", "x"}, {"disabled", true}, {"disabledSource", "policy"}}},
      {"blocked", {{"command", "x"}, {"disabledSource", " user "}},
       {{"command", "x"}, {"disabledSource", " user "}, {"disabled", true}}},
      {"blocked", {{"disabledSource", "other"}}, {{"disabledSource", "policy"}, {"disabled", true}}},
      {"a/b c", {{"url", "http://127.0.0.1:1/mcp/x"}}, {{"url", "http://127.0.0.1:1/mcp/x"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(registry.UpsertMcpServerWrite(kCtx, target, c.name, c.config, "test", true)) << c.name;
    EXPECT_EQ(engine.Config(c.name), c.want) << c.name;
    auto raw = registry.RegisteredServerRawConfig(kCtx, target, c.name);
    ASSERT_TRUE(raw) << raw.error().Text();
    EXPECT_EQ(*raw, c.want) << c.name;
  }
  EXPECT_EQ(registry.ConfigGeneration(), 5u);

  // Names compare exactly; a name of several segments travels as one.
  auto found = registry.CurrentRegisteredServer(kCtx, target, "Plain");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  found = registry.CurrentRegisteredServer(kCtx, target, "a/b c");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->url, "http://127.0.0.1:1/mcp/x");
  auto names = registry.RegisteredServerNames(kCtx, target);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"plain", "blocked", "a/b c"}));

  ASSERT_TRUE(registry.EnsureSeedUnregistered(kCtx, "test", "a/b c", [](const ListEntry&) { return true; }));
  EXPECT_TRUE(engine.Config("a/b c").is_null());
  EXPECT_EQ(engine.Count("DELETE", "/api/mcp/servers/a%2Fb%20c"), 1);
  // A predicate that refuses leaves the entry.
  ASSERT_TRUE(registry.EnsureSeedUnregistered(kCtx, "test", "plain", [](const ListEntry&) { return false; }));
  EXPECT_FALSE(engine.Config("plain").is_null());

  // A null "raw" reads as an empty configuration.
  auto absent = registry.RegisteredServerRawConfig(kCtx, target, "absent");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, json::object());
  engine.Put("approve", {{"autoApprove", {"a", "b"}}});
  EXPECT_EQ(registry.RegisteredServerAutoApproves(kCtx, target, "approve", {"a", "b"}).value_or(false), true);
  EXPECT_EQ(registry.RegisteredServerAutoApproves(kCtx, target, "approve", {"a", "c"}).value_or(true), false);
  EXPECT_EQ(registry.RegisteredServerAutoApproves(kCtx, target, "approve", {}).value_or(false), true);
}

TEST(RegistryClient, ClassifiesTheEnginesAnswers) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  const Target target = engine.target();
  struct Case {
    const char* what;
    json reply;
    std::string text;  // Empty: success.
    int status;        // Of the GatewayHTTPStatusError; 0: none.
    bool denied;
    bool booting;
  } cases[] = {
      {"2xx without ok", Reply(200, "{}"), "", 0, false, false},
      {"2xx not JSON", Reply(201, "garbage"), "", 0, false, false},
      {"ok false with text", Reply(200, R"({"ok":false,"error":"nope"})"), "lbl register failed: nope", 0, false,
       false},
      {"ok false without text", Reply(200, R"({"ok":false})"), "lbl register failed: HTTP 200", 200, false, false},
      {"denied", Reply(403, R"({"code":"capability_not_granted","error":"grant it"})"),
       "lbl register failed: grant it", 403, true, false},
      {"locked", Reply(403, R"({"code":"policy_locked"})"), "lbl register failed: ", 403, true, false},
      {"other 403 with text", Reply(403, R"({"code":"x","error":"no"})"), "lbl register failed: no", 0, false, false},
      {"other 403", Reply(403, R"({"code":"x"})"), "lbl register failed: HTTP 403", 403, false, false},
      {"booting", Reply(503, "{}"), "lbl register failed: HTTP 503", 503, false, true},
      {"too large", {{"status", 200}, {"body_bytes", (1 << 20) + 1}},
       "mcp register response is too large or corrupt: exceeds 1048576 byte limit", 0, false, false},
  };
  for (const Case& c : cases) {
    engine.Script("POST", "/api/mcp/servers", json::array({c.reply}));
    const std::uint64_t before = registry.ConfigGeneration();
    auto wrote = registry.UpsertMcpServerWrite(kCtx, target, "n", json::object(), "lbl", true);
    if (c.text.empty()) {
      EXPECT_TRUE(wrote) << c.what << ": " << wrote.error().Text();
      EXPECT_EQ(registry.ConfigGeneration(), before + 1) << c.what;
      continue;
    }
    ASSERT_FALSE(wrote) << c.what;
    EXPECT_EQ(wrote.error().Text(), c.text) << c.what;
    EXPECT_EQ(registry.ConfigGeneration(), before) << c.what;
    const auto* status = errors::As<GatewayHTTPStatusError>(wrote.error());
    EXPECT_EQ(status ? status->status_code : 0, c.status) << c.what;
    EXPECT_EQ(GatewayCapabilityDenied(wrote.error()), c.denied) << c.what;
    EXPECT_EQ(GatewayStillBooting(wrote.error()), c.booting) << c.what;
  }
  engine.ClearScript();

  // A 503 that names a missing capability is not a boot.
  const Error missing = NewGatewayResponseError(
      503, R"({"code":"extensions.capability_missing","message":"needs x","retryable":false})", "m");
  EXPECT_FALSE(GatewayStillBooting(missing));
  EXPECT_EQ(missing.Text(), "m: kernel extensions.capability_missing (HTTP 503): needs x");

  // A 202 delete did not complete.
  engine.Put("x", json::object());
  engine.Script("DELETE", "/api/mcp/servers/x", json::array({Reply(202, "{}")}));
  auto deleted = registry.DeleteServer(kCtx, target, "x");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(), "gateway accepted the delete without completing it: HTTP 202");

  // A closed listener is a network failure inside the boot window.
  const Target closed{"http://127.0.0.1:" + std::to_string(standin::engine::testing::FreeLoopbackPort()), "t"};
  auto refused = registry.RegisteredServerNames(kCtx, closed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(GatewayNotServingYet(refused.error())) << refused.error().Text();
  EXPECT_FALSE(GatewayNotServingYet(ctx::ErrCanceled));
}

TEST(RegistryClient, BuiltinRegistryAndInstanceGeneration) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  const std::string generation = BuiltinInstanceGeneration();
  EXPECT_EQ(generation.size(), 32u);
  EXPECT_EQ(generation.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(BuiltinInstanceGeneration(), generation);
  ASSERT_TRUE(registry.PostBuiltinRegistry(
      kCtx, "/api/mcp/builtin/register",
      {{"builtin_type_id", "zolt-sessions"}, {"url", "http://u"}, {"instance_generation", generation}}));
  EXPECT_EQ(engine.State()["builtins"]["zolt-sessions"]["instance_generation"], generation);
  engine.Script("POST", "/api/mcp/builtin/register", json::array({Reply(200, R"({"ok":false,"error":"no"})")}));
  auto refused = registry.PostBuiltinRegistry(kCtx, "/api/mcp/builtin/register", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "builtin registry call failed: no");
  engine.Script("POST", "/api/mcp/builtin/register", json::array({Reply(500, "{}")}));
  refused = registry.PostBuiltinRegistry(kCtx, "/api/mcp/builtin/register", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "builtin registry call failed: HTTP 500");
}

// The registrar over real engine answers, with its pauses counted.
TEST(BootRegistrar, RetriesTheBootWindowAndGivesUpOnHardFailures) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  struct Case {
    const char* what;
    json replies;
    int pauses;
    std::string text;  // Empty: success.
    const Error* sentinel;
  } cases[] = {
      {"503 x3 then 200", json::array({Reply(503, "{}"), Reply(503, "{}"), Reply(503, "{}"), Reply(200, "{}")}), 3,
       "", nullptr},
      {"five plain failures", json::array({Reply(500, R"({"error":"boom"})")}), 4, "w register failed: boom",
       nullptr},
      {"capability denied", json::array({Reply(403, R"({"code":"capability_not_granted","error":"grant"})")}), 0,
       "gateway capability pending authorization: w register failed: grant", &ErrPendingAuthorization},
  };
  for (const Case& c : cases) {
    engine.Script("POST", "/api/mcp/servers", c.replies);
    int pauses = 0;
    const GatewayBootRegistrar registrar{.deadline = std::chrono::system_clock::now() + 300s,
                                         .interval = 1s,
                                         .hard_fail_attempts = 5,
                                         .wait = [&pauses](const ctx::Context&, std::chrono::nanoseconds d) {
                                           EXPECT_EQ(d, 1s);
                                           ++pauses;
                                           return true;
                                         }};
    auto run = registrar.Run(kCtx, [&] {
      return registry.UpsertMcpServerWrite(kCtx, engine.target(), "n", json::object(), "w", true);
    });
    EXPECT_EQ(pauses, c.pauses) << c.what;
    if (c.text.empty()) {
      EXPECT_TRUE(run) << c.what << ": " << run.error().Text();
      continue;
    }
    ASSERT_FALSE(run) << c.what;
    EXPECT_EQ(run.error().Text(), c.text) << c.what;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(run.error(), *c.sentinel)) << c.what;
    }
  }

  // Deadline passed and a refused connection: one attempt, the budget error naming the cause.
  const Target closed{"http://127.0.0.1:" + std::to_string(standin::engine::testing::FreeLoopbackPort()), ""};
  int attempts = 0;
  const GatewayBootRegistrar late{.deadline = std::chrono::system_clock::now() - 1s, .interval = 1s,
                                  .hard_fail_attempts = 5};
  auto run = late.Run(kCtx, [&]() -> Result<void> {
    ++attempts;
    return registry.PostMcpRuntimeReload(kCtx, closed);
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(errors::Is(run.error(), ErrBootBudget));
  EXPECT_TRUE(run.error().Text().starts_with("gateway did not finish booting within the registration budget: "))
      << run.error().Text();
  EXPECT_GT(run.error().Text().size(), ErrBootBudget.Text().size() + 2);

  // An engine that never runs.
  const GatewayBootRegistrar never{.wait_ready = [](std::chrono::nanoseconds) { return false; },
                                   .deadline = std::chrono::system_clock::now() + 1s};
  run = never.Run(kCtx, [] { return Ok(); });
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), ErrNeverRunning));
}

TEST(RuntimeApply, AllWritesBeforeTheReloadGiveOneAndAWriteDuringItASecond) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(registry.UpsertMcpServerWrite(kCtx, engine.target(), "s" + std::to_string(i), json::object(), "w", true));
  }
  // Ten steps finish together: one reload.
  std::vector<std::thread> steps;
  for (int i = 0; i < 10; ++i) {
    steps.emplace_back([&] { EXPECT_TRUE(registry.EnsureApplied(kCtx, "w", [] { return Ok(); })); });
  }
  for (std::thread& t : steps) t.join();
  EXPECT_EQ(engine.State()["reloads"], 1);
  EXPECT_EQ(registry.AppliedGeneration(), 10u);
  // A step that wrote nothing sends no reload.
  ASSERT_TRUE(registry.EnsureApplied(kCtx, "w", [] { return Ok(); }));
  EXPECT_EQ(engine.State()["reloads"], 1);

  // A write that lands while the reload is in flight needs a second one.
  engine.Script("POST", "/api/mcp/reload", json::array({{{"delay_ms", 1500}, {"body", R"({"ok":true})"}}}));
  ASSERT_TRUE(registry.UpsertMcpServerWrite(kCtx, engine.target(), "a", json::object(), "w", true));
  std::thread first([&] { EXPECT_TRUE(registry.EnsureApplied(kCtx, "w", [] { return Ok(); })); });
  // Wait until the reload has reached the engine, then write.
  for (int i = 0; i < 200 && engine.Count("POST", "/api/mcp/reload") < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(registry.UpsertMcpServerWrite(kCtx, engine.target(), "b", json::object(), "w", true));
  first.join();
  EXPECT_LT(registry.AppliedGeneration(), registry.ConfigGeneration());
  ASSERT_TRUE(registry.EnsureApplied(kCtx, "w", [] { return Ok(); }));
  EXPECT_EQ(engine.Count("POST", "/api/mcp/reload"), 3);
  EXPECT_EQ(registry.AppliedGeneration(), registry.ConfigGeneration());

  // {"ok":false} leaves the applied generation where it was.
  ASSERT_TRUE(registry.UpsertMcpServerWrite(kCtx, engine.target(), "c", json::object(), "w", true));
  engine.Script("POST", "/api/mcp/reload", json::array({Reply(200, R"({"ok":false})")}));
  const std::uint64_t applied = registry.AppliedGeneration();
  auto refused = registry.EnsureApplied(kCtx, "w", [] { return Ok(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mcp reload returned no success acknowledgement");
  EXPECT_EQ(registry.AppliedGeneration(), applied);
}

}  // namespace
}  // namespace zolt::mcpregistry
