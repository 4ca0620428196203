// The checkpoint-restore host policy and exchange of the real supervisor
// against the engine stand-in it spawns: adoption of the disabled default,
// publication, renewal and withdrawal of the policy, verification of the
// engine's acknowledgements, and the exchange's lanes and answers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/checkpointrestore/contract.h"
#include "backend/adapters/sidecar/private_channel_testing.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using checkpointrestore::Reply;
using checkpointrestore::Request;
using nlohmann::json;

constexpr std::string_view kRoute = "/_desktop/code-restore/v1";
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

Request Make(std::string action) {
  Request r;
  r.version = 1;
  r.mode = "both";
  r.action = std::move(action);
  r.scope = {.runtime_key = "rk", .runtime_instance_id = "ri", .session_id = "s", .workspace = "/w",
             .workspace_identity = "wi", .generation = 1, .runtime_generation = 1};
  if (r.action == "apply") {
    r.operation_id = kUuid;
    r.preview_id = std::string(64, 'a');
  }
  return r;
}

// A reply the engine gives to a "history" or "capabilities" request.
std::string Answer(const Request& r) {
  return json{{"version", 1},
              {"scope", json::parse(checkpointrestore::EncodeRequest(r)).at("scope")},
              {"supportedModes", {"code", "conversation"}},
              {"history", json::array({{{"entryId", "e1"}}})},
              {"errorCode", ""}}
      .dump();
}

class CheckpointRestore : public testing::PrivateChannelTest {
 protected:
  void SetUp() override {
    PrivateChannelTest::SetUp();
    CheckpointRestoreTimings& t = supervisor_->record().checkpoint_timings;
    t.renewal = 400ms;
    t.sync_budget = 20s;
    t.exchange_budget = 20s;
  }

  // Installs the policy side as the composition root does: a reader, and a
  // trigger that runs each synchronisation on a task of its own.
  void Configure() {
    supervisor_->ConfigureCheckpointRestore([wanted = wanted_] { return wanted->load(); },
                                            [](std::function<void()> sync) -> std::function<void()> {
                                              return [sync] { safego::Go("checkpoint-policy-test", sync); };
                                            });
  }
  Reply Exchange(const Request& request, bool read_only = false) {
    return supervisor_->CheckpointRestoreExchange(
        read_only ? checkpointrestore::WithReadOnlyRecovery(admitted_) : admitted_, request);
  }
  std::vector<json> Policies() {
    std::vector<json> out;
    for (const json& put : Recorded("PUT", kRoute)) out.push_back(json::parse(put.at("body").get<std::string>()));
    return out;
  }
  std::pair<int, int> Lanes() {
    const std::lock_guard lock(supervisor_->record().mu);
    const CheckpointRestoreProcess& p = supervisor_->record().checkpoint_restore_process;
    return {p.reads, p.writes};
  }

  std::shared_ptr<std::atomic<bool>> wanted_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CheckpointRestore, NeverAllowedAdoptsTheDisabledDefaultAndAdmitsOnlyRecovery) {
  ASSERT_GT(Run(), 0);
  Configure();
  Script("POST", kRoute, json::array({{{"body", Answer(Make("capabilities"))}}}));

  const Reply refused = Exchange(Make("capabilities"));
  EXPECT_EQ(refused.error_code, "no-host");
  EXPECT_TRUE(Recorded("POST", kRoute).empty());

  const Reply recovered = Exchange(Make("capabilities"), /*read_only=*/true);
  EXPECT_EQ(recovered.error_code, "");
  EXPECT_EQ(recovered.supported_modes, (std::vector<std::string>{"code", "conversation"}));
  const auto posts = Recorded("POST", kRoute);
  ASSERT_EQ(posts.size(), 1u);
  bool read_only_header = false;
  for (const auto& header : posts[0].at("headers")) {
    if (ascii::Lower(header.at(0).get<std::string>()) == "x-zolt-code-restore-read-only") {
      read_only_header = header.at(1) == "1";
    }
  }
  EXPECT_TRUE(read_only_header);
  // The engine was never told anything: it holds the disabled default.
  EXPECT_TRUE(Policies().empty());
}

TEST_F(CheckpointRestore, AnEnabledPolicyIsRenewedAndWithdrawnOnce) {
  ASSERT_GT(Run(), 0);
  wanted_->store(true);
  const auto started = std::chrono::steady_clock::now();
  Configure();
  ASSERT_TRUE(testing::Eventually([&] { return Policies().size() >= 4; }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::vector<json> enabled = Policies();
  // Never faster than the renewal period: at most one publication per period,
  // plus the first.
  EXPECT_LE(static_cast<double>(enabled.size()),
            std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(400ms) + 1.5);
  for (const json& policy : enabled) {
    EXPECT_EQ(policy, (json{{"version", 1}, {"generation", 1}, {"enabled", true}}));
  }

  wanted_->store(false);
  supervisor_->CheckpointRestorePolicyChanged();
  ASSERT_TRUE(testing::Eventually([&] { return Policies().back().at("enabled") == false; }));
  std::this_thread::sleep_for(3 * 400ms);
  const std::vector<json> after = Policies();
  const auto disabled = std::ranges::count_if(after, [](const json& p) { return p.at("enabled") == false; });
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(after.back(), (json{{"version", 1}, {"generation", 2}, {"enabled", false}}));
  // Nothing is renewed once restore is off.
  std::this_thread::sleep_for(3 * 400ms);
  EXPECT_EQ(Policies().size(), after.size());
}

TEST_F(CheckpointRestore, AnUnverifiedAcknowledgementLeavesTheOperationOpen) {
  const auto ack = [](std::uint64_t generation, std::uint32_t lease, std::string instance) {
    return json{{"body", json{{"version", 1}, {"generation", generation}, {"enabled", true},
                              {"runtimeInstanceId", instance}, {"admissionEpoch", 1}, {"leaseRemainingMs", lease}}
                             .dump()}};
  };
  const struct {
    const char* name;
    std::function<json(std::uint64_t generation)> reply;
    std::string code;
  } cases[] = {
      {"lease 14999", [&](std::uint64_t g) { return ack(g, 14999, fmt::format("run:{}:1", g)); },
       "operation_query_required"},
      {"a foreign instance", [&](std::uint64_t g) { return ack(g, 15000, fmt::format("run:{}:1", g + 1)); },
       "operation_query_required"},
      {"a status the route does not know", [](std::uint64_t) { return json{{"status", 503}}; },
       "operation_query_required"},
      {"404", [](std::uint64_t) { return json{{"status", 404}}; }, "unsupported"},
      {"405", [](std::uint64_t) { return json{{"status", 405}}; }, "unsupported"},
      {"501", [](std::uint64_t) { return json{{"status", 501}}; }, "unsupported"},
  };
  bool configured = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restore is off while the next engine starts, so that nothing is
    // published to it before its answer is scripted.
    wanted_->store(false);
    if (configured) supervisor_->CheckpointRestorePolicyChanged();
    ASSERT_GT(Run(), 0);
    std::uint64_t generation = 1;
    {
      const std::lock_guard lock(supervisor_->record().mu);
      if (const auto& gate = supervisor_->record().checkpoint_gate) generation = gate->generation + 1;
    }
    Script("PUT", kRoute, json::array({c.reply(generation)}));
    wanted_->store(true);
    if (configured) {
      supervisor_->CheckpointRestorePolicyChanged();
    } else {
      Configure();
    }
    configured = true;
    EXPECT_EQ(Exchange(Make("history")).error_code, c.code);
    EXPECT_EQ(Exchange(Make("history")).error_code, c.code);
    EXPECT_TRUE(Recorded("POST", kRoute).empty());
    const std::vector<json> policies = Policies();
    ASSERT_FALSE(policies.empty());
    EXPECT_EQ(policies.front().at("generation"), generation);
    // Known unsupported: nothing more is published to this engine.
    if (c.code == "unsupported") {
      EXPECT_EQ(policies.size(), 1u);
    }
  }
}

TEST_F(CheckpointRestore, WhatTheEngineAnswersBecomes) {
  ASSERT_GT(Run(), 0);
  wanted_->store(true);
  Configure();
  const Request history = Make("history");
  const struct {
    const char* name;
    json reply;
    std::string code;
  } cases[] = {
      {"a reply for the request", {{"body", Answer(history)}}, ""},
      {"a reply for another workspace", {{"body", [] {
         Request other = Make("history");
         other.scope.workspace = "/other";
         return Answer(other);
       }()}}, "operation_query_required"},
      {"a refusal", {{"status", 409}, {"body", R"({"version":1,"code":"busy"})"}}, "busy"},
      {"409 without a refusal", {{"status", 409}, {"body", "conflict"}}, "operation_query_required"},
      {"501 without a refusal", {{"status", 501}, {"body", "no"}}, "unsupported"},
      {"a reply that does not decode", {{"body", "{}"}}, "operation_query_required"},
      {"a reply over its bound", {{"body_bytes", 20971521}}, "operation_query_required"},
      {"a dropped connection", {{"drop", true}}, "operation_query_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("POST", kRoute, json::array({c.reply}));
    const Reply reply = Exchange(history);
    EXPECT_EQ(reply.error_code, c.code);
    EXPECT_EQ(reply.scope, history.scope);
    EXPECT_TRUE(reply.history.is_array());
    EXPECT_EQ(Lanes(), (std::pair{0, 0}));
  }
  // Refused before anything is sent.
  const std::size_t sent = Recorded("POST", kRoute).size();
  Request invalid = Make("history");
  invalid.version = 2;
  EXPECT_EQ(Exchange(invalid).error_code, "invalid_request");
  EXPECT_EQ(supervisor_->CheckpointRestoreExchange(ctx::Context::Background(), history).error_code,
            "trusted_host_required");
  admission_->Revoke();
  EXPECT_EQ(Exchange(history).error_code, "no-host");
  EXPECT_EQ(Recorded("POST", kRoute).size(), sent);
}

TEST_F(CheckpointRestore, FourQueriesInFlightLeaveTheMutationLaneOpen) {
  ASSERT_GT(Run(), 0);
  wanted_->store(true);
  Configure();
  Script("POST", kRoute, json::array({{{"delay_ms", 4000}, {"body", "{}"}}}));
  std::vector<std::future<Reply>> queries;
  for (int i = 0; i < 4; ++i) {
    queries.push_back(std::async(std::launch::async, [&] { return Exchange(Make("history")); }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return Lanes().first == 4; }));
  EXPECT_EQ(Exchange(Make("history")).error_code, "capacity");
  auto mutation = std::async(std::launch::async, [&] { return Exchange(Make("apply")); });
  EXPECT_TRUE(testing::Eventually([&] { return Lanes().second == 1; }));
  // The answers went out and came back as no reply to their requests.
  for (auto& query : queries) EXPECT_EQ(query.get().error_code, "operation_query_required");
  EXPECT_EQ(mutation.get().error_code, "operation_query_required");
  EXPECT_EQ(Lanes(), (std::pair{0, 0}));
}

}  // namespace
}  // namespace zolt::sidecar
