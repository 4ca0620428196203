// The private control channel against the engine stand-in the real
// supervisor spawns: the credentials its environment holds, and the commit,
// send and ownership proof of a private exchange.

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/private_channel.h"
#include "backend/adapters/sidecar/private_channel_testing.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kAssistantRoute = "/api/internal/assistant/v1/control";

// The environment of a running process, as the kernel shows it.
std::vector<std::string> ProcEnviron(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::vector<std::string> out;
  std::istringstream entries(all.str());
  for (std::string entry; std::getline(entries, entry, '\0');) out.push_back(entry);
  return out;
}

std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' &&
        std::equal(name.begin(), name.end(), e.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool IsSecret(const std::string& text) {
  return text.size() == 52 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos;
}

class PrivateChannel : public testing::PrivateChannelTest {
 protected:
  void SetUp() override {
    PrivateChannelTest::SetUp();
    // Inherited values the engine must never see as given.
    env_.Set("ZOLT_ASSISTANT_CONTROL_SECRET", "inherited-assistant-secret");
    env_.Set("ZOLT_CODE_RESTORE_CONTROL_TOKEN", "inherited-control-token");
    env_.Set("zolt_code_restore_control_token", "inherited-lower-case");
    env_.Set("ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN", "inherited-policy-token");
  }

  void Script(std::string_view path, const json& replies) { PrivateChannelTest::Script("POST", path, replies); }

  PrivateExchange Assistant(int capacity = 16) const {
    return PrivateExchange{.lane = PrivateLane::kAssistantWork,
                           .capacity = capacity,
                           .method = "POST",
                           .route = std::string(kAssistantRoute),
                           .credential_header = "x-zolt-assistant-credential",
                           .body = R"({"op":"snapshot"})",
                           .request_limit = 131072,
                           .reply_limit = 64,
                           .budget = 10s};
  }
  std::expected<privatecontrol::PrivateReply, PrivateFailure> Exchange(const PrivateExchange& exchange) {
    return supervisor_->RunPrivateExchange(ctx::Context::Background(), exchange);
  }
  int Inflight() {
    const std::lock_guard lock(supervisor_->record().mu);
    return supervisor_->record().assistant_work_process.inflight;
  }
  // Requests the stand-in `pid` recorded on `path`.
  std::vector<json> Recorded(int pid, std::string_view path) {
    EXPECT_EQ(pid, pid_);
    return PrivateChannelTest::Recorded("POST", path);
  }
};

TEST_F(PrivateChannel, EachSpawnGetsFreshCredentialsInItsEnvironment) {
  supervisor_->SetAssistantWorkLaunchAllowed(true);
  std::vector<std::string> assistant_secrets;
  std::vector<std::string> policy_tokens;
  for (int spawn = 0; spawn < 2; ++spawn) {
    SCOPED_TRACE(spawn);
    const int pid = Run();
    ASSERT_GT(pid, 0);
    const auto env = ProcEnviron(pid);
    const auto assistant = Lookup(env, "ZOLT_ASSISTANT_CONTROL_SECRET");
    const auto policy = Lookup(env, "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN");
    ASSERT_TRUE(assistant && policy);
    EXPECT_TRUE(IsSecret(*assistant)) << *assistant;
    EXPECT_TRUE(IsSecret(*policy)) << *policy;
    EXPECT_NE(*assistant, *policy);
    EXPECT_EQ(Lookup(env, "ZOLT_CODE_RESTORE_CONTROL_TOKEN"), std::nullopt);
    assistant_secrets.push_back(*assistant);
    policy_tokens.push_back(*policy);
  }
  EXPECT_NE(assistant_secrets[0], assistant_secrets[1]);
  EXPECT_NE(policy_tokens[0], policy_tokens[1]);
  // The record of the running spawn holds what its environment holds.
  {
    const std::lock_guard lock(supervisor_->record().mu);
    EXPECT_EQ(supervisor_->record().assistant_work_process.secret, assistant_secrets[1]);
    EXPECT_EQ(supervisor_->record().checkpoint_restore_process.secret, policy_tokens[1]);
  }

  supervisor_->SetAssistantWorkLaunchAllowed(false);
  const int pid = Run();
  const auto env = ProcEnviron(pid);
  EXPECT_EQ(Lookup(env, "ZOLT_ASSISTANT_CONTROL_SECRET"), std::nullopt);
  EXPECT_TRUE(IsSecret(Lookup(env, "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN").value_or("")));
  const auto refused = Exchange(Assistant());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PrivateFailure::Kind::kNotCurrent);
}

TEST_F(PrivateChannel, AnExchangeCarriesTheCredentialAndNoBearerToken) {
  supervisor_->SetAssistantWorkLaunchAllowed(true);
  const int pid = Run();
  const auto reply = Exchange(Assistant());
  ASSERT_TRUE(reply.has_value()) << reply.error().error.Text();
  // The stand-in answers 200 only to its own secret.
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Inflight(), 0);
  const auto recorded = Recorded(pid, kAssistantRoute);
  ASSERT_EQ(recorded.size(), 1u);
  bool credential = false;
  for (const auto& header : recorded[0].at("headers")) {
    const std::string name = header.at(0);
    EXPECT_NE(ascii::Lower(name), "authorization");
    if (ascii::Lower(name) == "x-zolt-assistant-credential") credential = true;
    if (ascii::Lower(name) == "content-type") {
      EXPECT_EQ(header.at(1), "application/json");
    }
  }
  EXPECT_TRUE(credential);
  EXPECT_EQ(recorded[0].at("body"), R"({"op":"snapshot"})");
}

TEST_F(PrivateChannel, FailuresAfterSendingAreUnverifiedAndRefusalsSendNothing) {
  supervisor_->SetAssistantWorkLaunchAllowed(true);
  const int pid = Run();
  const struct {
    const char* name;
    json replies;          // Scripted on the route; null: not scripted.
    std::size_t limit;     // Request limit; 0: none.
    std::string body;
    std::optional<PrivateFailure::Kind> want;  // None: a reply.
    int status;
  } cases[] = {
      {"a redirect is the answer", json::array({{{"status", 302}, {"headers", {{"Location", "/"}}}}}), 0, "{}",
       std::nullopt, 302},
      {"an oversized reply", json::array({{{"body_bytes", 65}}}), 0, "{}", PrivateFailure::Kind::kUnverified, 0},
      {"a dropped connection", json::array({{{"drop", true}}}), 0, "{}", PrivateFailure::Kind::kUnverified, 0},
      {"an oversized request", nullptr, 8, "123456789", PrivateFailure::Kind::kOversized, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Recorded(pid, kAssistantRoute).size();
    if (!c.replies.is_null()) Script(kAssistantRoute, c.replies);
    PrivateExchange exchange = Assistant();
    exchange.request_limit = c.limit;
    exchange.body = c.body;
    const auto outcome = Exchange(exchange);
    if (c.want) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, *c.want) << outcome.error().error.Text();
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().error.Text();
      EXPECT_EQ(outcome->status, c.status);
    }
    const bool sent = c.want != PrivateFailure::Kind::kOversized;
    EXPECT_EQ(Recorded(pid, kAssistantRoute).size(), before + (sent ? 1 : 0));
    EXPECT_EQ(Inflight(), 0);
  }
}

TEST_F(PrivateChannel, AReplyRacingANewSpawnIsNotTrustedAndFreesNoNewSlot) {
  supervisor_->SetAssistantWorkLaunchAllowed(true);
  Run();
  Script(kAssistantRoute, json::array({{{"delay_ms", 1500}, {"body", "{}"}}}));
  auto pending = std::async(std::launch::async, [&] { return Exchange(Assistant()); });
  ASSERT_TRUE(testing::Eventually([&] { return Inflight() == 1; }));
  // What a new spawn records, while the committed request is still out.
  {
    Record& record = supervisor_->record();
    const std::lock_guard lock(record.mu);
    record.assistant_work_process = AssistantWorkProcess{.child = record.child, .secret = std::string(52, 'B')};
  }
  const auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, PrivateFailure::Kind::kUnverified);
  EXPECT_EQ(outcome.error().error.Text(), "managed kernel owner changed before its reply");
  EXPECT_EQ(Inflight(), 0);
}

TEST_F(PrivateChannel, TheLaneCounterBoundsConcurrentExchanges) {
  supervisor_->SetAssistantWorkLaunchAllowed(true);
  Run();
  Script(kAssistantRoute, json::array({{{"delay_ms", 1500}, {"body", "{}"}}}));
  auto first = std::async(std::launch::async, [&] { return Exchange(Assistant(1)); });
  ASSERT_TRUE(testing::Eventually([&] { return Inflight() == 1; }));
  const auto second = Exchange(Assistant(1));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, PrivateFailure::Kind::kAtCapacity);
  // A larger capacity still admits one more.
  auto third = std::async(std::launch::async, [&] { return Exchange(Assistant(2)); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(third.get().has_value());
  EXPECT_EQ(Inflight(), 0);
}

}  // namespace
}  // namespace zolt::sidecar
