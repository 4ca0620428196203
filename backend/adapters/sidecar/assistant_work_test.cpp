// The assistant-work exchange of the real supervisor against the engine
// stand-in it spawns: what is refused before sending, what the engine's
// answers become, the ownership proof and the per-spawn capacity.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/assistantwork/codec.h"
#include "backend/adapters/sidecar/assistantwork/contract.h"
#include "backend/adapters/sidecar/private_channel_testing.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using assistantwork::ControlReply;
using assistantwork::ControlRequest;
using assistantwork::Refusal;
using nlohmann::json;
using testing::TestAdmission;

constexpr std::string_view kRoute = "/api/internal/assistant/v1/control";

ControlRequest Request(std::string kind) {
  ControlRequest r;
  r.kind = std::move(kind);
  r.activation_revision = 1;
  return r;
}
ControlRequest Command() {
  ControlRequest r = Request("command");
  r.request = assistantwork::CommandRequest{.operation_id = "op-7", .command = {.kind = "create"}};
  return r;
}

class AssistantWork : public testing::PrivateChannelTest {
 protected:
  void SetUp() override {
    PrivateChannelTest::SetUp();
    // Long enough for a loaded machine; the deadline case sets its own.
    supervisor_->record().assistant_work_budget = 20s;
  }
  int Run(bool assistant_allowed = true) {
    supervisor_->SetAssistantWorkLaunchAllowed(assistant_allowed);
    return PrivateChannelTest::Run();
  }
  void Script(const json& replies) { PrivateChannelTest::Script("POST", kRoute, replies); }
  std::vector<json> Recorded() { return PrivateChannelTest::Recorded("POST", kRoute); }
  Result<ControlReply> Exchange(const ControlRequest& request) {
    return supervisor_->AssistantWorkExchange(admitted_, request);
  }
  int Inflight() {
    const std::lock_guard lock(supervisor_->record().mu);
    return supervisor_->record().assistant_work_process.inflight;
  }
};

// The refusal an exchange ended with; fails the test when it is none.
Refusal RefusalOf(const Result<ControlReply>& outcome) {
  EXPECT_FALSE(outcome.has_value());
  if (outcome) return Refusal("", "");
  const auto* refusal = errors::As<Refusal>(outcome.error());
  EXPECT_NE(refusal, nullptr) << outcome.error().Text();
  return refusal ? *refusal : Refusal("", outcome.error().Text());
}

TEST_F(AssistantWork, RefusedBeforeAnythingIsSent) {
  ASSERT_GT(Run(), 0);
  Script(json::array({{{"body", R"({"kind":"closed"})"}}}));

  // A "command" whose encoded body is exactly `size` bytes.
  const auto sized = [](std::size_t size) {
    ControlRequest r = Command();
    r.request->command.definition.emplace();
    const std::size_t bare = assistantwork::EncodeControlRequest(r).value().size();
    r.request->command.definition->goal = std::string(size - bare, 'g');
    return r;
  };
  const struct {
    const char* name;
    ControlRequest request;
    bool admitted;
    std::string code;  // Empty: the admission's own refusal.
    std::string message;
  } cases[] = {
      {"a request breaking its rule", Request("frobnicate"), true, "invalid_input",
       "Invalid typed assistant host request"},
      {"a list without an admission", Request("list"), false, "trusted_host_required",
       "Assistant request needs a live governed broker admission"},
      {"a request one byte over its bound", sized(131073), true, "invalid_input",
       "Assistant request exceeds its bounded input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = supervisor_->AssistantWorkExchange(c.admitted ? admitted_ : ctx::Context::Background(),
                                                            c.request);
    const Refusal refusal = RefusalOf(outcome);
    EXPECT_EQ(refusal.code, c.code);
    EXPECT_EQ(refusal.message, c.message);
    EXPECT_EQ(refusal.mutation_id, std::nullopt);
  }
  EXPECT_TRUE(Recorded().empty());

  // A body of exactly the bound goes out (the scripted answer does not fit a
  // command, which is not what is looked at here).
  const auto at_bound = Exchange(sized(131072));
  EXPECT_EQ(RefusalOf(at_bound).code, "operation_unverified");
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0].at("body").get<std::string>().size(), 131072u);

  // "close" needs no admission; it carries the spawn's credential and no bearer token.
  const auto closed = supervisor_->AssistantWorkExchange(ctx::Context::Background(), Request("close"));
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_EQ(closed->kind, "closed");
  const json sent = Recorded().back();
  EXPECT_EQ(sent.at("body"), R"({"kind":"close","activation_revision":1})");
  std::string credential;
  for (const auto& header : sent.at("headers")) {
    const std::string name = ascii::Lower(header.at(0).get<std::string>());
    EXPECT_NE(name, "authorization");
    if (name == "x-zolt-assistant-credential") credential = header.at(1);
  }
  {
    const std::lock_guard lock(supervisor_->record().mu);
    EXPECT_EQ(credential, supervisor_->record().assistant_work_process.secret);
  }
  EXPECT_EQ(credential.size(), 52u);

  // A revoked admission refuses at commit, with its own error.
  admission_->Revoke();
  const auto revoked = Exchange(Request("list"));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(errors::Is(revoked.error(), TestAdmission::kRevoked)) << revoked.error().Text();
  EXPECT_EQ(Recorded().size(), 2u);
  EXPECT_EQ(Inflight(), 0);
}

TEST_F(AssistantWork, AnEngineStartedWithoutAssistantWorkIsRefused) {
  ASSERT_GT(Run(/*assistant_allowed=*/false), 0);
  const Refusal refusal = RefusalOf(Exchange(Request("list")));
  EXPECT_EQ(refusal.code, "managed_kernel_required");
  EXPECT_EQ(refusal.message,
            "Finish active work and restart a compatible managed kernel with assistant continuity enabled");
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(AssistantWork, WhatTheEngineAnswersBecomes) {
  ASSERT_GT(Run(), 0);
  const std::string unverified = "Inspect the operation or retry the same request: ";
  const struct {
    const char* name;
    json reply;  // One scripted reply.
    ControlRequest request;
    std::string code;  // Empty: a reply is accepted.
    std::string message;
    std::optional<std::string> mutation_id;
  } cases[] = {
      {"an empty list", {{"body", R"({"kind":"duties","duties":[]})"}}, Request("list"), "", "", std::nullopt},
      {"a list without duties", {{"body", R"({"kind":"duties","duties":null})"}}, Request("list"),
       "operation_unverified", unverified + "assistant reply did not match its accepted operation", std::nullopt},
      {"a command answered for another operation",
       {{"body", R"({"kind":"command","outcome":{"operation":{"operation_id":"op-8"}}})"}}, Command(),
       "operation_unverified", unverified + "assistant reply did not match its accepted operation", "op-7"},
      {"a reply that is no JSON", {{"body", "{"}}, Command(), "operation_unverified",
       unverified + "assistant reply: json: syntax error", "op-7"},
      {"an engine refusal", {{"status", 409}, {"body", R"({"code":"revision_conflict","message":"stale","mutation_id":"op-1"})"}},
       Command(), "revision_conflict", "stale", "op-1"},
      {"a failure without a refusal", {{"status", 500}}, Request("snapshot"), "operation_unverified",
       unverified + "incompatible managed kernel reply (HTTP 500)", std::nullopt},
      {"a redirect", {{"status", 307}, {"headers", {{"Location", "/"}}}}, Request("snapshot"), "operation_unverified",
       unverified + "incompatible managed kernel reply (HTTP 307)", std::nullopt},
      {"a reply of exactly the bound is read", {{"body_bytes", 4194304}}, Command(), "operation_unverified",
       unverified + "assistant reply: json: syntax error", "op-7"},
      {"a reply over the bound", {{"body_bytes", 4194305}}, Command(), "operation_unverified",
       unverified + "assistant response was incomplete or exceeded its bound", "op-7"},
      {"a reply cut short", {{"body", "{}"}, {"declared_length", 100}}, Command(), "operation_unverified",
       unverified + "assistant response was incomplete or exceeded its bound", "op-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(json::array({c.reply}));
    const auto outcome = Exchange(c.request);
    if (c.code.empty()) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().Text();
    } else {
      const Refusal refusal = RefusalOf(outcome);
      EXPECT_EQ(refusal.code, c.code);
      EXPECT_TRUE(refusal.message.starts_with(c.message)) << refusal.message;
      EXPECT_EQ(refusal.mutation_id, c.mutation_id);
    }
    EXPECT_EQ(Inflight(), 0);
  }
}

TEST_F(AssistantWork, ATransportFailureOrTheDeadlineIsUnverified) {
  ASSERT_GT(Run(), 0);
  supervisor_->record().assistant_work_budget = 300ms;
  for (const json& reply : {json{{"drop", true}}, json{{"delay_ms", 5000}, {"body", "{}"}}}) {
    SCOPED_TRACE(reply.dump());
    Script(json::array({reply}));
    const Refusal refusal = RefusalOf(Exchange(Command()));
    EXPECT_EQ(refusal.code, "operation_unverified");
    EXPECT_TRUE(refusal.message.starts_with("Inspect the operation or retry the same request: ")) << refusal.message;
    EXPECT_EQ(refusal.mutation_id, "op-7");
    EXPECT_EQ(Inflight(), 0);
  }
}

TEST_F(AssistantWork, AReplyFromAReplacedSpawnIsNeverInterpreted) {
  ASSERT_GT(Run(), 0);
  Script(json::array({{{"delay_ms", 1500}, {"body", R"({"kind":"duties","duties":[]})"}}}));
  auto pending = std::async(std::launch::async, [&] { return Exchange(Request("list")); });
  ASSERT_TRUE(testing::Eventually([&] { return Inflight() == 1; }));
  // What the next spawn publishes while the request is out.
  {
    Record& record = supervisor_->record();
    const std::lock_guard lock(record.mu);
    record.assistant_work_process = AssistantWorkProcess{.child = record.child, .secret = std::string(52, 'B')};
  }
  const Refusal refusal = RefusalOf(pending.get());
  EXPECT_EQ(refusal.code, "operation_unverified");
  EXPECT_EQ(refusal.message,
            "Inspect the operation or retry the same request: managed kernel owner changed before its reply");
  EXPECT_EQ(Inflight(), 0);
}

TEST_F(AssistantWork, SixteenInFlightLeaveTwoSlotsForClosing) {
  ASSERT_GT(Run(), 0);
  // Every answer waits, so that the slots stay taken while the test looks.
  Script(json::array({{{"delay_ms", 4000}, {"body", R"({"kind":"closed"})"}}}));
  std::vector<std::future<Result<ControlReply>>> pending;
  for (int i = 0; i < 16; ++i) {
    pending.push_back(std::async(std::launch::async, [&] { return Exchange(Request("snapshot")); }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return Inflight() == 16; }));
  const Refusal full = RefusalOf(Exchange(Request("snapshot")));
  EXPECT_EQ(full.code, "capacity_required");
  EXPECT_EQ(full.message, "Assistant host requests are still finishing; retry the same operation");

  std::vector<std::future<Result<ControlReply>>> closes;
  for (int i = 0; i < 2; ++i) {
    closes.push_back(std::async(std::launch::async, [&] { return Exchange(Request("close")); }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return Inflight() == 18; }));
  EXPECT_EQ(RefusalOf(Exchange(Request("close"))).code, "capacity_required");

  for (auto& close : closes) {
    const auto outcome = close.get();
    EXPECT_TRUE(outcome.has_value()) << outcome.error().Text();
  }
  // The snapshots went out and got an answer that is no snapshot.
  for (auto& snapshot : pending) EXPECT_EQ(RefusalOf(snapshot.get()).code, "operation_unverified");
  EXPECT_EQ(Inflight(), 0);
}

}  // namespace
}  // namespace zolt::sidecar
