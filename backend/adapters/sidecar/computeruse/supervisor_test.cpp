// Computer use against the engine stand-in the real supervisor spawns:
// admission, the permit exchange, the observer's renewal, revocation and
// proof of release, with recording ports and audit hook.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/computeruse/contract.h"
#include "backend/adapters/sidecar/computeruse/ports.h"
#include "backend/adapters/sidecar/private_channel_testing.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using computeruse::ComputerUseFact;
using computeruse::ComputerUsePrepare;
using computeruse::ComputerUsePresentationOwner;
using nlohmann::json;

constexpr std::string_view kRoute = computeruse::kRoute;

std::optional<std::string> ProcEnv(int pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::istringstream entries(all.str());
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.starts_with(std::string(name) + "=")) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// What the ports and the audit hook were told, in order.
struct Recording {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<ComputerUseFact> facts;
  void Add(std::string call) {
    const std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    const std::lock_guard lock(mu);
    return calls;
  }
  std::vector<ComputerUseFact> Facts() {
    const std::lock_guard lock(mu);
    return facts;
  }
};

class ComputerUse : public testing::PrivateChannelTest {
 protected:
  void SetUp() override {
    PrivateChannelTest::SetUp();
    ComputerUseTimings& t = supervisor_->record().computer_use_timings;
    t.clock = &Fake();
    t.tick = kTick;
    t.exchange_deadline = 2s;
    auto rec = recording_;
    supervisor_->SetComputerUsePresentation(
        {.prepare = [rec](const ComputerUsePresentationOwner& o) -> Result<void> {
           rec->Add("prepare:" + o.id);
           return Ok();
         },
         .release = [rec](const ComputerUsePresentationOwner& o, bool confirmed) {
           rec->Add("release:" + o.id + (confirmed ? ":confirmed" : ":unconfirmed"));
         }});
    supervisor_->SetComputerUseWindowScope(
        {.activated =
             [rec](const std::vector<std::string>& apps) { rec->Add("hide:" + (apps.empty() ? "" : apps[0])); },
         .ended = [rec] { rec->Add("restore"); }});
    supervisor_->SetComputerUseAudit([rec](const ComputerUseFact& fact) {
      const std::lock_guard lock(rec->mu);
      rec->facts.push_back(fact);
    });
    Run();
  }

  static ComputerUsePrepare Request(std::string owner, std::string operation, std::string mode = "host") {
    return ComputerUsePrepare{.owner_key = std::move(owner),
                              .session_id = "session-1",
                              .operation_id = std::move(operation),
                              .mode = std::move(mode),
                              .revision = "r1",
                              .presentation_id = "indicator-1",
                              .apps = {"Files"},
                              .window_scope = true};
  }

  void Knobs(const json& knobs) {
    const auto reply = privatecontrol::SendPrivate(
        ctx::Context::Background(),
        privatecontrol::PrivateRequest{.method = "PUT",
                                       .url = supervisor_->EndpointURL() + "/api/standin/computer-use",
                                       .headers = {{"Authorization", "Bearer " + std::string(kToken)}},
                                       .body = knobs.dump(),
                                       .budget = 10s,
                                       .reply_limit = 4096});
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    ASSERT_EQ(reply->status, 200) << reply->body;
  }
  void ClearScript() {
    const auto reply = privatecontrol::SendPrivate(
        ctx::Context::Background(),
        privatecontrol::PrivateRequest{.method = "DELETE",
                                       .url = supervisor_->EndpointURL() + "/api/standin/routes",
                                       .headers = {{"Authorization", "Bearer " + std::string(kToken)}},
                                       .budget = 10s,
                                       .reply_limit = 4096});
    ASSERT_TRUE(reply.has_value() && reply->status == 200);
  }

  std::vector<json> Exchanges() { return Recorded("POST", kRoute); }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const json& request : Exchanges()) out.push_back(json::parse(request.at("body").get<std::string>())["command"]);
    return out;
  }
  std::size_t CountOf(std::string_view command) { return std::ranges::count(Commands(), command); }
  bool Held() {
    const std::lock_guard lock(supervisor_->record().mu);
    return supervisor_->record().computer_use.consumer != nullptr;
  }
  bool WaitFreed() { return testing::Eventually([&] { return !Held(); }); }
  std::size_t Logged(std::string_view text) {
    const auto writes = sink_.Writes();
    return std::ranges::count_if(writes, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  bool HasCall(std::string_view call) {
    const auto calls = recording_->Calls();
    return std::ranges::find(calls, call) != calls.end();
  }

  static constexpr auto kTick = 40ms;
  // Outlives every observer task, which may still read it as a test ends.
  static clock::FakeClock& Fake() {
    static auto* const fake = new clock::FakeClock(clock::WallTime{});
    return *fake;
  }
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
};

TEST_F(ComputerUse, AdmissionRefusesBeforeAnyRequest) {
  supervisor_->SetComputerUseEntryGate(nullptr);
  struct Case {
    ComputerUsePrepare request;
    std::string text;
  };
  ComputerUsePrepare host_target = Request("owner-a", "op-1");
  host_target.workstation_id = "ws-1";
  ComputerUsePrepare long_target = Request("owner-a", "op-1", "cloud_desktop");
  long_target.workstation_id = std::string(129, 'w');
  ComputerUsePrepare cloud_target = Request("owner-a", "op-1", "cloud_desktop");
  cloud_target.workstation_id = std::string(128, 'w');
  ComputerUsePrepare long_owner = Request(std::string(1025, 'o'), "op-1");
  ComputerUsePrepare long_presentation = Request("owner-a", "op-1");
  long_presentation.presentation_id = std::string(129, 'p');
  const std::vector<Case> cases = {
      {Request("owner-a", "op-1", "desktop"), "unsupported native control mode"},
      {long_owner, "invalid computer-control owner"},
      {Request("", "op-1"), "invalid computer-control owner"},
      {long_presentation, "invalid computer-control owner"},
      {host_target, "invalid cloud computer control target; send the task again"},
      {long_target, "invalid cloud computer control target; send the task again"},
      // No cloud computer access is installed.
      {cloud_target,
       "cloud computer control is unavailable under this device's policy; check the account and policy, then retry"},
      {Request("owner-a", "op-1", "cloud_desktop"), "The cloud desktop is unavailable under this device's policy"},
  };
  for (const Case& c : cases) {
    const Result<void> prepared = supervisor_->PrepareComputerUse(c.request);
    ASSERT_FALSE(prepared.has_value()) << c.text;
    EXPECT_EQ(prepared.error().Text(), c.text);
  }
  // An installed entry gate answers for host and sandbox, unchanged.
  const Error gate_refusal("the feature refuses entry");
  supervisor_->SetComputerUseEntryGate([gate_refusal]() -> Result<void> { return Fail(gate_refusal); });
  EXPECT_FALSE(supervisor_->ComputerUsePresentationAllowed());
  for (const char* mode : {"host", "sandbox"}) {
    const Result<void> prepared = supervisor_->PrepareComputerUse(Request("owner-a", "op-1", mode));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_TRUE(prepared.error().SameAs(gate_refusal));
  }
  EXPECT_TRUE(Exchanges().empty());
  EXPECT_FALSE(Held());
}

TEST_F(ComputerUse, CredentialOnlyForAnEngineSpawnedWithComputerUse) {
  const std::string first_secret = ProcEnv(pid_, computeruse::kSecretEnv).value_or("");
  ASSERT_EQ(first_secret.size(), 52u);
  // An inherited value in any letter case never reaches the engine as given.
  env_.Set("zolt_cu_governance_secret", "inherited-secret");
  env_.Set("ZOLT_CU_GOVERNANCE_PRODUCER", "inherited-producer");
  const auto flags = home_.Write("desktop/feature_flags.json", R"({"flags":{"computerUse":false}})");
  Run();
  EXPECT_FALSE(ProcEnv(pid_, computeruse::kSecretEnv).has_value());
  EXPECT_FALSE(ProcEnv(pid_, computeruse::kProducerEnv).has_value());
  EXPECT_FALSE(ProcEnv(pid_, "zolt_cu_governance_secret").has_value());

  // Switched on after the spawn: this engine still cannot be given a permit.
  std::filesystem::remove(flags);
  const Result<void> refused = supervisor_->PrepareComputerUse(Request("owner-a", "op-1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "Computer Use needs a managed kernel started with this feature enabled. Finish active tasks, then restart "
            "the managed kernel; an external or older kernel cannot receive this authorization");
  EXPECT_TRUE(Exchanges().empty());

  Run();
  const std::string secret = ProcEnv(pid_, computeruse::kSecretEnv).value_or("");
  EXPECT_EQ(secret.size(), 52u);
  EXPECT_NE(secret, first_secret);
  EXPECT_EQ(ProcEnv(pid_, computeruse::kProducerEnv).value_or("").size(), 26u);
  EXPECT_FALSE(ProcEnv(pid_, "zolt_cu_governance_secret").has_value());
  EXPECT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
}

TEST_F(ComputerUse, HeldAnswersBusyOrReleasing) {
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  struct Case {
    ComputerUsePrepare request;
    std::string_view code;
  };
  ComputerUsePrepare other_session = Request("owner-a", "op-2");
  other_session.session_id = "session-2";
  const std::vector<Case> cases = {
      {Request("owner-b", "op-2"), computeruse::kBusy},
      {other_session, computeruse::kBusy},
      {Request("owner-a", "op-2", "sandbox"), computeruse::kReleasing},
  };
  for (const Case& c : cases) {
    const Result<void> prepared = supervisor_->PrepareComputerUse(c.request);
    ASSERT_FALSE(prepared.has_value());
    const auto* held = errors::As<computeruse::ComputerUseHeldError>(prepared.error());
    ASSERT_NE(held, nullptr) << prepared.error().Text();
    EXPECT_EQ(held->code, c.code);
  }
  // The same owner, session and mode with another operation: a settings update.
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-9")).has_value());
  std::vector<json> prepares;
  for (const json& request : Exchanges()) {
    const json body = json::parse(request.at("body").get<std::string>());
    if (body["command"] == "prepare") prepares.push_back(body);
  }
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_FALSE(prepares[0].contains("expected_activation"));
  EXPECT_EQ(prepares[1]["expected_activation"], "act-1");
  EXPECT_EQ(prepares[1]["operation_id"], "op-9");
  const std::lock_guard lock(supervisor_->record().mu);
  EXPECT_EQ(supervisor_->record().computer_use.consumer->request.operation_id, "op-1");
}

TEST_F(ComputerUse, ObserverExchangesEveryTickWithTheCredential) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("exchange") >= 10; }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto exchanges = CountOf("exchange");
  // Never more than one per tick; a loaded machine may make fewer.
  EXPECT_LE(exchanges, elapsed / kTick + 2);

  const auto secret = ProcEnv(pid_, computeruse::kSecretEnv);
  const auto producer = ProcEnv(pid_, computeruse::kProducerEnv);
  ASSERT_TRUE(secret && secret->size() == 52);
  ASSERT_TRUE(producer && producer->size() == 26);
  for (const json& request : Exchanges()) {
    std::optional<std::string> credential;
    for (const json& header : request.at("headers")) {
      if (ascii::EqualFold(header[0].get<std::string>(), computeruse::kCredentialHeader)) credential = header[1];
    }
    EXPECT_EQ(credential, secret);
    EXPECT_EQ(json::parse(request.at("body").get<std::string>())["producer_id"], *producer);
  }
  // Renewals count up while the operation is active.
  const json last = json::parse(Exchanges().back().at("body").get<std::string>());
  EXPECT_GT(last["renewal_sequence"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(last["ack_sequence"], 1);
  EXPECT_EQ(last["activation"], "act-1");
  EXPECT_EQ(sink_.All().find(*secret), std::string::npos);
}

TEST_F(ComputerUse, SilentEngineKeepsTheSlotUntilRespawn) {
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("exchange") >= 1; }));
  Script("POST", kRoute, json::array({{{"drop", true}}}));
  const std::size_t before = Exchanges().size();
  ASSERT_TRUE(testing::Eventually([&] { return Exchanges().size() >= before + 9; }));
  EXPECT_EQ(Logged("Computer Use release still unproven; the operation keeps its owner slot"), 1u);
  EXPECT_EQ(Logged("Computer Use private channel unconfirmed"), 1u);
  EXPECT_TRUE(Held());
  const Result<void> other = supervisor_->PrepareComputerUse(Request("owner-b", "op-2"));
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(errors::As<computeruse::ComputerUseHeldError>(other.error()), nullptr);

  Run();  // A new engine: the permit's grantor is gone.
  ASSERT_TRUE(WaitFreed());
  EXPECT_TRUE(HasCall("release:indicator-1:unconfirmed"));
  EXPECT_EQ(std::ranges::count(recording_->Calls(), "release:indicator-1:unconfirmed"), 1);
}

TEST_F(ComputerUse, ReleaseWithNewFactsIsAskedAgain) {
  Knobs({{"release_facts", 1}});
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return HasCall("hide:Files"); }));
  ASSERT_TRUE(supervisor_->RevokeAnyComputerUse());
  EXPECT_FALSE(supervisor_->RevokeAnyComputerUse());
  ASSERT_TRUE(WaitFreed());
  const std::vector<std::string> commands = Commands();
  ASSERT_GE(commands.size(), 4u);
  // revoke (release shown), exchange (release with a new fact), exchange (quiet).
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"revoke", "exchange", "exchange"}));
  std::vector<std::string> kinds;
  for (const ComputerUseFact& fact : recording_->Facts()) kinds.push_back(fact.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "stopped", "released"}));
  EXPECT_TRUE(HasCall("release:indicator-1:confirmed"));
}

TEST_F(ComputerUse, StaleOwnerAfterAFactKeepsRevoking) {
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return !recording_->Facts().empty(); }));
  Script("POST", kRoute, json::array({{{"status", 409}, {"body", R"({"code":"computer-use.stale_owner"})"}}}));
  ASSERT_TRUE(supervisor_->RevokeAnyComputerUse());
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("revoke") >= 4; }));
  EXPECT_TRUE(Held());
  EXPECT_EQ(Logged("Computer Use operation never became active"), 0u);
  ClearScript();
  ASSERT_TRUE(WaitFreed());
  EXPECT_TRUE(HasCall("release:indicator-1:confirmed"));
}

TEST_F(ComputerUse, ForeignFactRevokesAfterTakingTheOnesBefore) {
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return recording_->Facts().size() == 1; }));
  const std::string producer = ProcEnv(pid_, computeruse::kProducerEnv).value_or("");
  const auto fact = [](std::uint64_t sequence, std::string operation) {
    return json{{"sequence", sequence}, {"session_id", "session-1"}, {"operation_id", std::move(operation)},
                {"activation", "act-1"}, {"mode", "host"}, {"kind", "note"}};
  };
  const json reply = {{"producer_id", producer}, {"activation", "act-1"}, {"active", true},
                      {"resources_released", false}, {"gap", false},
                      {"facts", json::array({fact(2, "op-1"), fact(3, "op-other"), fact(4, "op-1")})}};
  Script("POST", kRoute, json::array({{{"status", 200}, {"body", reply.dump()}}}));
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("revoke") >= 1; }));
  ClearScript();
  ASSERT_TRUE(WaitFreed());
  EXPECT_GE(Logged("Computer Use fact does not match its operation owner"), 1u);
  std::vector<std::uint64_t> sequences;
  for (const ComputerUseFact& f : recording_->Facts()) sequences.push_back(f.sequence);
  // The stand-in's own "stopped" fact has sequence 2 as well: it is below
  // the ack and never reaches the hook.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(ComputerUse, GapIsWarnedAndShownUnconfirmed) {
  auto observed = std::make_shared<Recording>();
  supervisor_->SetComputerUsePresentation(
      {.observe = [observed](const ComputerUsePresentationOwner&, bool active, bool unconfirmed) -> Result<void> {
        observed->Add(std::string(active ? "active" : "idle") + (unconfirmed ? ":unconfirmed" : ""));
        return Ok();
      }});
  Knobs({{"gap", true}});
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return observed->Calls().size() >= 3; }));
  EXPECT_GE(Logged("Computer Use audit interval is unconfirmed"), 3u);
  for (const std::string& call : observed->Calls()) EXPECT_EQ(call, "active:unconfirmed");
}

TEST_F(ComputerUse, NoActivityRevokesAfterTenSeconds) {
  Knobs({{"never_active", true}});
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  Fake().Advance(9s);
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("exchange") >= 5; }));
  EXPECT_EQ(CountOf("revoke"), 0u);
  Fake().Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("revoke") >= 1; }));
  ASSERT_TRUE(WaitFreed());
  EXPECT_EQ(Commands().back(), "exchange");
  EXPECT_TRUE(HasCall("release:indicator-1:confirmed"));
  EXPECT_FALSE(HasCall("hide:Files"));
}

TEST_F(ComputerUse, PolicyChangeRevokesAtOnce) {
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("exchange") >= 2; }));
  // The fake clock stands still: only the wake makes the admission run again.
  supervisor_->SetComputerUseEntryGate([]() -> Result<void> { return Fail(Error("switched off")); });
  EXPECT_EQ(CountOf("revoke"), 0u);
  supervisor_->ComputerUsePolicyChanged();
  ASSERT_TRUE(testing::Eventually([&] { return CountOf("revoke") >= 1; }));
  ASSERT_TRUE(WaitFreed());
  EXPECT_TRUE(HasCall("release:indicator-1:confirmed"));
}

TEST_F(ComputerUse, IndicatorStopNeedsTheCurrentOwner) {
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  const std::string producer = ProcEnv(pid_, computeruse::kProducerEnv).value_or("");
  ComputerUsePresentationOwner owner{.id = "indicator-1", .session = "session-1", .operation = "op-1",
                                     .generation = "AAAAAAAAAAAAAAAAAAAAAAAAAA"};
  EXPECT_FALSE(supervisor_->RevokeComputerUsePresentation(owner));
  owner.generation = producer;
  EXPECT_TRUE(supervisor_->RevokeComputerUsePresentation(owner));
  EXPECT_TRUE(supervisor_->RevokeComputerUsePresentation(owner));
  ASSERT_TRUE(WaitFreed());
  EXPECT_FALSE(supervisor_->RevokeComputerUsePresentation(owner));
}

TEST_F(ComputerUse, WindowsHideParkAndRestoreInOrder) {
  ASSERT_TRUE(supervisor_->PrepareComputerUse(Request("owner-a", "op-1")).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return HasCall("hide:Files"); }));
  EXPECT_FALSE(supervisor_->ParkComputerUseWindows("", true));
  EXPECT_FALSE(supervisor_->ParkComputerUseWindows("owner-b", true));
  EXPECT_TRUE(supervisor_->ParkComputerUseWindows("owner-a", true));
  EXPECT_FALSE(supervisor_->ParkComputerUseWindows("owner-a", true));
  EXPECT_TRUE(supervisor_->ParkComputerUseWindows("owner-a", false));
  ASSERT_TRUE(supervisor_->RevokeAnyComputerUse());
  ASSERT_TRUE(WaitFreed());
  // The indicator is released before the windows are restored for good.
  EXPECT_EQ(recording_->Calls(), (std::vector<std::string>{"prepare:indicator-1", "hide:Files", "restore",
                                                           "hide:Files", "release:indicator-1:confirmed",
                                                           "restore"}));
  EXPECT_FALSE(supervisor_->ParkComputerUseWindows("owner-a", false));
}

TEST_F(ComputerUse, RefusalsAreCertainUncertainOnesHoldTheSlot) {
  struct Case {
    json reply;
    std::string kind;
    bool uncertain;
  };
  const auto refusal = [](std::string_view code) {
    return json{{"status", 409}, {"body", json{{"code", code}}.dump()}};
  };
  const std::vector<Case> cases = {
      {refusal("computer-use.busy"), "refused_busy", false},
      {refusal("computer-use.expired"), "refused_expired", false},
      {refusal("computer-use.stale_owner"), "refused_stale_owner", false},
      {refusal("computer-use.unsupported"), "refused_unsupported", false},
      {refusal("computer-use.unauthorized"), "refused_unauthorized", false},
      {refusal("computer-use.invalid_request"), "refused_invalid_request", false},
      // The head arrives, the body never does within 50 ms.
      {{{"status", 409}, {"stall", true}}, "refused", false},
      {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}, {"body", R"("busy")"}}, "refused_busy",
       false},
      {{{"status", 500}, {"body", "{}"}}, "server", true},
      {{{"status", 200}, {"body_bytes", 140000}}, "decode", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Script("POST", kRoute, json::array({c.reply}));
    const Result<void> prepared = supervisor_->PrepareComputerUse(Request("owner-a", "op-" + std::to_string(++n)));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(computeruse::ComputerUseFailureKind(prepared.error()).kind, c.kind);
    EXPECT_EQ(computeruse::ComputerUseUnresponsive(prepared.error()), c.uncertain);
    if (!c.uncertain) {
      EXPECT_FALSE(Held());
      continue;
    }
    EXPECT_TRUE(Held());
    const Result<void> again = supervisor_->PrepareComputerUse(Request("owner-a", "op-again"));
    ASSERT_FALSE(again.has_value());
    const auto* held = errors::As<computeruse::ComputerUseHeldError>(again.error());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->code, computeruse::kReleasing);
    // The engine answers again and names no permit for the operation.
    ClearScript();
    ASSERT_TRUE(WaitFreed());
    EXPECT_GE(Logged("Computer Use operation never became active; kernel names another owner"), 1u);
  }
}

}  // namespace
}  // namespace zolt::sidecar
