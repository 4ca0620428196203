// The session title mutation against the engine stand-in's rename route,
// reached through the mutation's own relay and the real supervisor: what the
// engine receives, what the caller and the audit recorder hear, and what the
// local mirror holds. The ordering and capacity cases hold renames inside the
// admission port so that what runs at once is known, not timed.

#include "backend/modules/session/title/title_mutation.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/modules/sidecar/relay/scope_fence.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "backend/primitives/safego/recorders_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::session::title {
namespace {

using nlohmann::json;

// An audit recorder that writes down every call, with both optional
// capabilities. Its scope stays current for `current_answers` questions
// (negative: always), and moves once an operation finishes when
// `move_scope_on_finish` is set.
class RecordingRecorder final : public AgentAuditRecorder,
                                public AgentAuditSessionTargetRecorder,
                                public AgentAuditOperationScopeVerifier {
 public:
  bool open = true;
  bool replayed = false;
  int current_answers = -1;
  bool move_scope_on_finish = false;

  StartedOperation StartOperation(const AgentAuditOperationSpec& spec) override {
    std::lock_guard lock(mu_);
    events_.push_back("start " + spec.action + " " + spec.business_target + " " + spec.trigger + " " +
                      spec.request_id + " " + spec.target_type + " " + spec.target_id);
    return {.ref = {.operation_id = "op-1", .event_id = "ev-1", .replayed = replayed}, .opened = open};
  }
  bool FinishOperation(const AgentAuditOperationRef& ref, const std::string& outcome,
                       const std::string& reason) override {
    std::lock_guard lock(mu_);
    events_.push_back("finish " + ref.operation_id + " " + outcome + " " + reason);
    if (move_scope_on_finish) current_answers = 0;
    return true;
  }
  bool RecordFieldChanges(const AgentAuditOperationRef& ref, const std::vector<AgentAuditFieldChange>& changes) override {
    std::lock_guard lock(mu_);
    for (const auto& c : changes) {
      events_.push_back("field " + ref.operation_id + " " + c.field_path + " " + c.value_kind + " " +
                        c.before_availability + "[" + c.before_value + "] " + c.availability + "[" + c.value + "]");
    }
    return true;
  }
  void AssociateSessionTarget(const AgentAuditOperationRef& ref, const std::string& session_id) override {
    std::lock_guard lock(mu_);
    events_.push_back("associate " + ref.operation_id + " " + session_id);
  }
  bool OperationScopeCurrent(const AgentAuditOperationRef&) override {
    std::lock_guard lock(mu_);
    if (current_answers < 0) return true;
    if (current_answers == 0) return false;
    --current_answers;
    return true;
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The local copies written, as "id=name".
class Mirror {
 public:
  bool fail = false;
  Result<void> Write(const std::string& id, const std::string& name) {
    if (fail) return Fail(errors::New("mirror store refused"));
    std::lock_guard lock(mu_);
    writes_.push_back(id + "=" + name);
    return Ok();
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

std::string RecordedHeader(const json& request, std::string_view name) {
  for (const auto& pair : request.value("headers", json::array())) {
    if (pair.size() == 2 && ascii::EqualFold(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  }
  return "";
}


const integration::IntegrationError* AsIntegration(const Error& err) {
  return errors::As<integration::IntegrationError>(err);
}

class TitleOverStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    recorder_ = std::make_shared<RecordingRecorder>();
    built_ = NewSessionTitleMutation(
        &engine_.supervisor(),
        {.mirror_scoped = [this](const ctx::Context&, const std::string& id,
                                 const std::string& name) { return mirror_.Write(id, name); },
         .audit = [this]() -> std::shared_ptr<AgentAuditRecorder> {
           if (without_recorder_) return nullptr;
           return recorder_;
         }});
  }
  void TearDown() override { built_.relay->Close(); }

  void Script(const json& replies) {
    const json routes = json::array({{{"method", "PATCH"}, {"path", "/api/sessions/*"}, {"replies", replies}}});
    ASSERT_EQ(engine_.Call("PUT", "/api/standin/routes", json{{"routes", routes}}.dump()), 200);
  }
  // The PATCH requests the engine received.
  std::vector<json> Patches() const {
    std::vector<json> out;
    for (const json& r : engine_.Requests()) {
      if (r.value("method", "") == "PATCH") out.push_back(r);
    }
    return out;
  }

  sidecar::relay::testing::ScopedAdapters adapters_;
  sidecar::relay::testing::StandinEngine engine_;
  std::shared_ptr<RecordingRecorder> recorder_;
  bool without_recorder_ = false;
  Mirror mirror_;
  BuiltTitleMutation built_;
};

TEST_F(TitleOverStandin, RenameSendsTheTrimmedNameWithTheTransitionRequestAndMirrorsTheTitle) {
  ASSERT_EQ(engine_.Call("POST", "/api/agent/sessions",
                         R"({"schema_version":1,"creation_request_id":"c1","request_id":"r0","surface":"chat"})"),
            201);
  auto renamed =
      built_.mutation->Rename({.session_id = " standin-s1 ", .name = "  New title ", .request_id = " r1"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_EQ(renamed->id, "standin-s1");
  EXPECT_EQ(renamed->name, "New title");
  EXPECT_EQ(renamed->upstream_result, "success");
  EXPECT_EQ(renamed->operation_id, "op-1");
  EXPECT_FALSE(renamed->local_mirror_pending);
  EXPECT_EQ(renamed->local_mirror_error, std::nullopt);
  EXPECT_EQ(renamed->current_title_availability, "available");
  EXPECT_FALSE(renamed->replayed);
  EXPECT_EQ(renamed->title_transition_availability, "unavailable");

  const auto patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].value("target", ""), "/api/sessions/standin-s1");
  EXPECT_EQ(RecordedHeader(patches[0], "Content-Type"), "application/json");
  EXPECT_NE(RecordedHeader(patches[0], "Authorization"), "");
  EXPECT_EQ(json::parse(patches[0].value("body", "")),
            json({{"name", "New title"}, {"request_id", " r1"}, {"include_transition", true}}));
  EXPECT_EQ(recorder_->Events(), (std::vector<std::string>{
                                    "start session.rename session:standin-s1 user_submit  r1 session standin-s1",
                                    "associate op-1 standin-s1", "finish op-1 success "}));
  EXPECT_EQ(mirror_.Writes(), std::vector<std::string>{"standin-s1=New title"});
}

TEST_F(TitleOverStandin, WithoutARecorderOnlyTheNameGoesOut) {
  without_recorder_ = true;
  auto renamed = built_.mutation->Rename({.session_id = "s1", .name = "   ", .request_id = "r1"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_EQ(renamed->operation_id, "");
  EXPECT_EQ(renamed->title_transition_availability, "unavailable");
  EXPECT_EQ(renamed->name, std::nullopt);
  EXPECT_EQ(renamed->current_title_availability, "missing");
  const auto patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].value("body", "")), json({{"name", nullptr}}));
  // A cleared title clears the local copy.
  EXPECT_EQ(mirror_.Writes(), std::vector<std::string>{"s1="});
}

TEST_F(TitleOverStandin, EngineAnswersDecideKindCodeAuditAndMirror) {
  const struct {
    const char* name;
    json reply;
    // Success columns.
    bool ok;
    std::string upstream;
    std::optional<std::string> title;
    std::string availability;
    std::string transition;
    bool pending;
    std::optional<std::string> mirror_error;
    std::vector<std::string> writes;
    // Failure columns.
    std::string kind;
    std::string code;
    bool retryable;
    std::string message;
    int kernel_status;  // The engine's parsed error as the cause; 0: none.
    std::vector<std::string> audit;  // After start and associate.
  } cases[] = {
      {"200 success", {{"status", 200}, {"body", R"({"id":"s1","name":"T","upstream_result":"success"})"}},
       true, "success", "T", "available", "unavailable", false, std::nullopt, {"s1=T"},
       "", "", false, "", 0, {"finish op-1 success "}},
      {"200 nochange with its transition",
       {{"status", 200},
        {"body", R"({"id":"s1","name":"T","previous_name":"T","previous_name_availability":"available",)"
                 R"("name_availability":"available","upstream_result":"nochange"})"}},
       true, "nochange", "T", "available", "available", false, std::nullopt, {"s1=T"},
       "", "", false, "", 0, {"field op-1 name string recorded[T] recorded[T]", "finish op-1 nochange "}},
      {"200 first title: the previous one missing",
       {{"status", 200},
        {"body", R"({"id":"s1","name":"T","previous_name":null,"previous_name_availability":"missing",)"
                 R"("name_availability":"available","upstream_result":"success"})"}},
       true, "success", "T", "available", "available", false, std::nullopt, {"s1=T"},
       "", "", false, "", 0, {"field op-1 name string unavailable[] recorded[T]", "finish op-1 success "}},
      {"200 id differing in letter case only",
       {{"status", 200}, {"body", R"({"id":"S1","name":"T"})"}},
       true, "success", "T", "available", "unavailable", false, std::nullopt, {"S1=T"},
       "", "", false, "", 0, {"finish op-1 success "}},
      {"200 current title unavailable",
       {{"status", 200}, {"body", R"({"id":"s1","name":"T","current_name_availability":"unavailable"})"}},
       true, "success", std::nullopt, "unavailable", "unavailable", true, std::string(kMirrorTitleUnavailable), {},
       "", "", false, "", 0, {"finish op-1 success "}},
      {"200 current title given apart from the name",
       {{"status", 200},
        {"body", R"({"id":"s1","name":"T","current_name":"Other","current_name_availability":"available"})"}},
       true, "success", "Other", "available", "unavailable", false, std::nullopt, {"s1=Other"},
       "", "", false, "", 0, {"finish op-1 success "}},
      {"200 replayed without a current title",
       {{"status", 200}, {"body", R"({"id":"s1","name":"T","replayed":true})"}},
       true, "success", std::nullopt, "unavailable", "unavailable", true, std::string(kMirrorTitleUnavailable), {},
       "", "", false, "", 0, {"finish op-1 success "}},
      {"200 another session's id", {{"status", 200}, {"body", R"({"id":"s2","name":"T"})"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "invalid", "invalid_argument", false, "session title rename returned an invalid source result", 0,
       {"finish op-1 unknown upstream_response_invalid"}},
      {"200 not JSON", {{"status", 200}, {"body", "<html>"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "invalid", "invalid_argument", false, "session title rename returned an invalid source result", 0,
       {"finish op-1 unknown upstream_response_invalid"}},
      {"409", {{"status", 409}, {"body", R"({"code":"busy","message":"taken","retryable":false})"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "invalid", "invalid_argument", false, "session title rename rejected (409)", 409,
       {"finish op-1 failed upstream_rejected"}},
      {"429", {{"status", 429}, {"body", R"({"error":"slow down"})"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "capacity", "unavailable", true, "session title rename rejected (429)", 429,
       {"finish op-1 failed upstream_rejected"}},
      {"404", {{"status", 404}, {"body", R"({"code":"not_found","message":"no such session","retryable":false})"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "not_found", "not_found", false, "session title rename rejected (404)", 404,
       {"finish op-1 failed upstream_rejected"}},
      {"402", {{"status", 402}, {"body", "{}"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "unknown", "unavailable", true, "session title rename outcome is unknown (402)", 402,
       {"finish op-1 unknown upstream_response_uncertain"}},
      {"500", {{"status", 500}, {"body", "{}"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "unknown", "unavailable", true, "session title rename outcome is unknown (500)", 500,
       {"finish op-1 unknown upstream_response_uncertain"}},
      {"a redirect is not followed",
       {{"status", 302}, {"headers", {{"Location", "/api/sessions/s2"}}}, {"body", R"({"id":"s1","name":"T"})"}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "unknown", "unavailable", true, "session title rename outcome is unknown (302)", 302,
       {"finish op-1 unknown upstream_response_uncertain"}},
      {"the connection dropped", {{"drop", true}},
       false, "", std::nullopt, "", "", false, std::nullopt, {},
       "unknown", "unavailable", true, "session title rename outcome is unknown", 0,
       {"finish op-1 unknown upstream_response_unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<RecordingRecorder>();
    mirror_.Clear();
    ASSERT_NO_FATAL_FAILURE(Script(json::array({c.reply})));
    const TitleRenameInput input{.session_id = "s1", .name = "T", .request_id = "r1"};
    auto attempt = built_.mutation->Attempt(input);
    std::vector<std::string> audit{"start session.rename session:s1 user_submit r1 session s1", "associate op-1 s1"};
    audit.insert(audit.end(), c.audit.begin(), c.audit.end());
    EXPECT_EQ(recorder_->Events(), audit);
    EXPECT_EQ(mirror_.Writes(), c.writes);
    ASSERT_EQ(attempt.has_value(), c.ok) << (attempt ? "" : attempt.error().Text());
    if (c.ok) {
      EXPECT_EQ(attempt->upstream_result, c.upstream);
      EXPECT_EQ(attempt->name, c.title);
      EXPECT_EQ(attempt->current_title_availability, c.availability);
      EXPECT_EQ(attempt->title_transition_availability, c.transition);
      EXPECT_EQ(attempt->local_mirror_pending, c.pending);
      EXPECT_EQ(attempt->local_mirror_error, c.mirror_error);
      EXPECT_EQ(attempt->operation_id, "op-1");
      continue;
    }
    const auto* failed = errors::As<TitleRenameError>(attempt.error());
    ASSERT_NE(failed, nullptr) << attempt.error().Text();
    EXPECT_EQ(KindName(failed->kind), c.kind);
    EXPECT_EQ(attempt.error().Text(), c.message);
    const auto* kernel = errors::As<gatewayauth::KernelError>(attempt.error());
    EXPECT_EQ(kernel ? kernel->status_code : 0, c.kernel_status);

    // The page's form of the same failure.
    auto renamed = built_.mutation->Rename(input);
    ASSERT_FALSE(renamed.has_value());
    const auto* page = AsIntegration(renamed.error());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->code, c.code);
    EXPECT_EQ(page->retryable, c.retryable);
    EXPECT_EQ(page->message, c.message);
    EXPECT_EQ(page->request_id, "r1");
  }
}

TEST_F(TitleOverStandin, AScopeThatMovesStopsTheRenameOrItsMirror) {
  // Moved before anything is sent.
  recorder_->current_answers = 0;
  auto early = built_.mutation->Attempt({.session_id = "s1", .name = "T", .request_id = "r1"});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "session title mutation owner changed before dispatch");
  EXPECT_EQ(recorder_->Events().back(), "finish op-1 failed source_scope_changed_before_dispatch");
  EXPECT_TRUE(Patches().empty());

  // Moved between the mutation's own check and the relay's: the relay sends nothing.
  recorder_ = std::make_shared<RecordingRecorder>();
  recorder_->current_answers = 1;
  auto in_relay = built_.mutation->Attempt({.session_id = "s1", .name = "T", .request_id = "r1"});
  ASSERT_FALSE(in_relay.has_value());
  EXPECT_EQ(in_relay.error().Text(), "session title rename outcome is unknown");
  EXPECT_TRUE(errors::Is(in_relay.error(), sidecar::relay::ErrScopeChangedBeforeDispatch));
  EXPECT_EQ(recorder_->Events().back(), "finish op-1 failed source_scope_changed_before_dispatch");
  EXPECT_TRUE(Patches().empty());

  // Moved once the engine answered: the title is saved, the mirror is not written.
  recorder_ = std::make_shared<RecordingRecorder>();
  recorder_->move_scope_on_finish = true;
  auto late = built_.mutation->Attempt({.session_id = "s1", .name = "T", .request_id = "r1"});
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_TRUE(late->local_mirror_pending);
  EXPECT_EQ(late->local_mirror_error, std::string(kMirrorOwnerChanged));
  EXPECT_TRUE(mirror_.Writes().empty());
  EXPECT_EQ(Patches().size(), 1u);
}

TEST_F(TitleOverStandin, AFailedMirrorLeavesTheRenameSavedAndPending) {
  mirror_.fail = true;
  Script(json::array({{{"status", 200}, {"body", R"({"id":"s1","name":"T"})"}}}));
  auto renamed = built_.mutation->Rename({.session_id = "s1", .name = "T", .request_id = "r1"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_EQ(renamed->name, "T");
  EXPECT_TRUE(renamed->local_mirror_pending);
  EXPECT_EQ(renamed->local_mirror_error, std::string(kMirrorNeedsRetry));
}

TEST_F(TitleOverStandin, AReplayedOperationMarksTheResult) {
  recorder_->replayed = true;
  Script(json::array({{{"status", 200},
                       {"body", R"({"id":"s1","name":"T","current_name":"T","current_name_availability":"available"})"}}}));
  auto renamed = built_.mutation->Rename({.session_id = "s1", .name = "T", .request_id = "r1"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_TRUE(renamed->replayed);
  EXPECT_EQ(renamed->current_title_availability, "available");
  EXPECT_EQ(mirror_.Writes(), std::vector<std::string>{"s1=T"});
}

TEST_F(TitleOverStandin, TheSessionRelayRenamesThroughItAndShowsItsFailuresToThePage) {
  auto integration_relay = sidecar::relay::NewIntegrationRelay(&engine_.supervisor());
  sidecar::sessionrelay::SessionService sessions(integration_relay.get(), built_.mutation.get());
  Script(json::array({{{"status", 200}, {"body", R"({"id":"s1","name":"T"})"}},
                      {{"status", 404}, {"body", R"({"code":"gone","message":"no such session","retryable":false})"}}}));
  auto renamed = sessions.RenameSession({.session_id = "s1", .name = "T", .request_id = "r1"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_EQ(renamed->id, "s1");
  EXPECT_EQ(renamed->operation_id, "op-1");
  auto missing = sessions.PatchSession({.session_id = "s1", .name = {.set = true, .value = "U"}, .request_id = " r2 "});
  integration_relay->Close();
  ASSERT_FALSE(missing.has_value());
  const auto* page = AsIntegration(missing.error());
  ASSERT_NE(page, nullptr) << missing.error().Text();
  EXPECT_EQ(page->code, "not_found");
  EXPECT_FALSE(page->retryable);
  EXPECT_EQ(page->message, "session title rename rejected (404)");
  EXPECT_EQ(page->request_id, "r2");
  EXPECT_EQ(mirror_.Writes(), std::vector<std::string>{"s1=T"});
}

// A mutation whose engine is a function of the test's: the checks that keep a
// rename from going out, and the ordering and capacity of renames.
class TitleChecks : public ::testing::Test {
 protected:
  TitleChecks()
      : mutation_({.patch = [this](const ctx::Context&, const std::string& path,
                                   const std::string& body) -> Result<PatchReply> {
                     std::lock_guard lock(mu_);
                     sent_.push_back(path + " " + body);
                     // The engine confirms whichever session the path names.
                     const std::string id = path.substr(path.rfind('/') + 1);
                     return PatchReply{.status = 200, .body = json({{"id", id}, {"name", "T"}}).dump()};
                   },
                   .admit = [this](const std::string& id) -> Result<void> { return Admit(id); }}) {}

  Result<void> Admit(const std::string& id) {
    std::unique_lock lock(mu_);
    admitted_.push_back(id);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    if (id == "guarded") return Fail(errors::New("assistant_history_read_only"));
    if (id == "broken") throw Panic("admission broke");
    return Ok();
  }
  void WaitAdmitted(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return admitted_.size() >= n; });
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    changed_.notify_all();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Admitted() {
    std::lock_guard lock(mu_);
    return admitted_;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<std::string> sent_;
  std::vector<std::string> admitted_;
  SessionTitleMutationAPI mutation_;
};

TEST_F(TitleChecks, IdentityAndNameChecksSendNothing) {
  const std::string long_id(129, 'a');
  const std::string name200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";  // 200 characters, 400 bytes.
    return s;
  }();
  const struct {
    const char* name;
    TitleRenameInput input;
    std::string error;  // Empty: the rename goes out.
  } cases[] = {
      {"blank session id", {.session_id = "  ", .name = "T", .request_id = "r"}, "invalid session title mutation identity"},
      {"slash", {.session_id = "a/b", .name = "T", .request_id = "r"}, "invalid session title mutation identity"},
      {"backslash", {.session_id = "a\\b", .name = "T", .request_id = "r"}, "invalid session title mutation identity"},
      {"question mark", {.session_id = "a?b", .name = "T", .request_id = "r"}, "invalid session title mutation identity"},
      {"hash", {.session_id = "a#b", .name = "T", .request_id = "r"}, "invalid session title mutation identity"},
      {"129-byte session id", {.session_id = long_id, .name = "T", .request_id = "r"},
       "invalid session title mutation identity"},
      {"128-byte session id", {.session_id = long_id.substr(1), .name = "T", .request_id = "r"}, ""},
      {"blank request id", {.session_id = "s1", .name = "T", .request_id = " "}, "invalid session title mutation identity"},
      {"129-byte request id", {.session_id = "s1", .name = "T", .request_id = long_id},
       "invalid session title mutation identity"},
      {"201 characters", {.session_id = "s1", .name = name200 + "x", .request_id = "r"}, "session name exceeds 200 chars"},
      {"200 characters", {.session_id = "s1", .name = " " + name200 + " ", .request_id = "r"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Sent().size();
    auto attempt = mutation_.Attempt(c.input);
    if (c.error.empty()) {
      EXPECT_EQ(Sent().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error().Text(), c.error);
    const auto* failed = errors::As<TitleRenameError>(attempt.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->kind, TitleRenameErrorKind::kInvalid);
    EXPECT_EQ(Sent().size(), before);
  }
  // The 200 characters went out trimmed, as themselves.
  EXPECT_EQ(Sent().back(), "/api/sessions/s1 " + json({{"name", name200}}).dump());
}

TEST_F(TitleChecks, AnAdmissionRefusalIsReturnedAsItIs) {
  auto attempt = mutation_.Attempt({.session_id = "guarded", .name = "T", .request_id = "r"});
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().Text(), "assistant_history_read_only");
  EXPECT_EQ(errors::As<TitleRenameError>(attempt.error()), nullptr);
  EXPECT_TRUE(Sent().empty());
  auto renamed = mutation_.Rename({.session_id = "guarded", .name = "T", .request_id = " r "});
  ASSERT_FALSE(renamed.has_value());
  const auto* page = AsIntegration(renamed.error());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->code, "internal");
  EXPECT_FALSE(page->retryable);
  EXPECT_EQ(page->request_id, "r");
}

TEST_F(TitleChecks, APanicComesBackAsAnErrorAndFreesTheSession) {
  safego::testing::PanicRecorder panics;
  auto attempt = mutation_.Attempt({.session_id = "broken", .name = "T", .request_id = "r"});
  ASSERT_FALSE(attempt.has_value());
  const auto* panic = errors::As<bindingsafe::PanicError>(attempt.error());
  ASSERT_NE(panic, nullptr) << attempt.error().Text();
  EXPECT_EQ(panic->method, "SessionTitleMutationAPI.Rename");
  EXPECT_EQ(panics.WaitFor(1).size(), 1u);
  EXPECT_EQ(mutation_.Waiting("broken"), 0);
  EXPECT_TRUE(Sent().empty());
  // Its capacity slot is back: eight renames held at once still get in.
  Hold(true);
  std::vector<std::future<Result<TitleRenameResult>>> running;
  for (int i = 0; i < SessionTitleMutationAPI::kCapacity; ++i) {
    running.push_back(std::async(std::launch::async, [this, i] {
      return mutation_.Attempt({.session_id = "s" + std::to_string(i), .name = "T", .request_id = "r"});
    }));
  }
  WaitAdmitted(1 + SessionTitleMutationAPI::kCapacity);
  Hold(false);
  for (auto& r : running) EXPECT_TRUE(r.get().has_value());
}

TEST(TitleMetadataPorts, TheMetadataMirrorsRenamesAndRefusesTheAssistantsSessions) {
  testsupport::TempHome home;
  auto meta = std::make_shared<sessionmetaapi::SessionMetaAPI>(sessionmetaapi::SessionMetaAPI::Options{
      .agent_home = home.agent_home(),
      .assistant = []() -> Result<std::map<std::string, bool>> { return std::map<std::string, bool>{{"ga", true}}; },
  });
  SessionTitleMutationPorts ports = SessionTitleMutationPortsFor(meta);
  const auto mirror = ports.mirror_scoped;
  std::vector<std::string> sent;
  ports.patch = [&sent](const ctx::Context&, const std::string& path, const std::string&) -> Result<PatchReply> {
    sent.push_back(path);
    const std::string id = path.substr(path.rfind('/') + 1);
    return PatchReply{.status = 200, .body = json({{"id", id}, {"name", "Engine title"}}).dump()};
  };
  SessionTitleMutationAPI mutation(std::move(ports));

  auto renamed = mutation.Attempt({.session_id = "s1", .name = "Asked", .request_id = "r1"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_FALSE(renamed->local_mirror_pending);
  EXPECT_EQ(json(meta->GetMeta({"s1"}).value().at("s1")), (json{{"custom_name", "Engine title"}}));

  auto refused = mutation.Attempt({.session_id = "ga", .name = "Asked", .request_id = "r2"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "assistant_history_read_only");
  EXPECT_EQ(sent, std::vector<std::string>{"/api/sessions/s1"});

  // A scope that moved keeps the metadata from taking the title.
  const ctx::Context stale = sidecar::relay::WithOperationScopeFence(ctx::Context::Background(), [] { return false; });
  EXPECT_FALSE(mirror(stale, "s1", "Late").has_value());
  EXPECT_EQ(json(meta->GetMeta({"s1"}).value().at("s1")), (json{{"custom_name", "Engine title"}}));
}

TEST(TitleWithoutEngine, ARenameNeedsTheGateway) {
  SessionTitleMutationAPI mutation({});
  auto renamed = mutation.Rename({.session_id = "s1", .name = "T", .request_id = "r"});
  ASSERT_FALSE(renamed.has_value());
  const auto* page = AsIntegration(renamed.error());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->code, "unavailable");
  EXPECT_TRUE(page->retryable);
  EXPECT_EQ(page->message, "session title rename requires a connected gateway");
}

TEST_F(TitleChecks, ANinthConcurrentRenameIsRefusedAtCapacity) {
  Hold(true);
  std::vector<std::future<Result<TitleRenameResult>>> running;
  for (int i = 0; i < SessionTitleMutationAPI::kCapacity; ++i) {
    running.push_back(std::async(std::launch::async, [this, i] {
      return mutation_.Attempt({.session_id = "s" + std::to_string(i), .name = "T", .request_id = "r"});
    }));
  }
  WaitAdmitted(SessionTitleMutationAPI::kCapacity);
  auto ninth = mutation_.Rename({.session_id = "other", .name = "T", .request_id = "r9"});
  Hold(false);
  for (auto& r : running) EXPECT_TRUE(r.get().has_value());
  ASSERT_FALSE(ninth.has_value());
  const auto* page = AsIntegration(ninth.error());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->message, "session title mutation capacity reached");
  EXPECT_EQ(page->code, "unavailable");
  EXPECT_TRUE(page->retryable);
  EXPECT_EQ(Admitted().size(), static_cast<std::size_t>(SessionTitleMutationAPI::kCapacity));

  // Every slot is free again.
  for (int i = 0; i < SessionTitleMutationAPI::kCapacity + 1; ++i) {
    EXPECT_TRUE(mutation_.Attempt({.session_id = "s1", .name = "T", .request_id = "r"}).has_value());
  }
}

TEST_F(TitleChecks, RenamesOfOneSessionInAnyLetterCaseRunOneAfterTheOther) {
  Hold(true);
  auto first = std::async(std::launch::async,
                          [this] { return mutation_.Attempt({.session_id = "S1", .name = "A", .request_id = "r1"}); });
  WaitAdmitted(1);
  auto second = std::async(std::launch::async,
                           [this] { return mutation_.Attempt({.session_id = "s1", .name = "B", .request_id = "r2"}); });
  // Another session is not held up by them.
  auto other = std::async(std::launch::async,
                          [this] { return mutation_.Attempt({.session_id = "s2", .name = "C", .request_id = "r3"}); });
  WaitAdmitted(2);
  while (mutation_.Waiting("s1") < 2) std::this_thread::yield();
  // The second rename of s1 waits for its turn, outside the admission.
  EXPECT_EQ(Admitted(), (std::vector<std::string>{"S1", "s2"}));
  Hold(false);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_TRUE(other.get().has_value());
  const auto admitted = Admitted();
  ASSERT_EQ(admitted.size(), 3u);
  EXPECT_EQ(admitted.back(), "s1");
  EXPECT_EQ(mutation_.Waiting("s1"), 0);
}

TEST(TitleRenameFailure, KindsBecomeCodes) {
  const struct {
    const char* name;
    Error err;
    std::string code;
    bool retryable;
  } cases[] = {
      {"gateway", errors::Make<TitleRenameError>(TitleRenameErrorKind::kGateway, "g"), "unavailable", true},
      {"invalid", errors::Make<TitleRenameError>(TitleRenameErrorKind::kInvalid, "i"), "invalid_argument", false},
      {"unknown", errors::Make<TitleRenameError>(TitleRenameErrorKind::kUnknown, "u"), "unavailable", true},
      {"capacity", errors::Make<TitleRenameError>(TitleRenameErrorKind::kCapacity, "c"), "unavailable", true},
      {"not_found", errors::Make<TitleRenameError>(TitleRenameErrorKind::kNotFound, "n"), "not_found", false},
      {"wrapped", errors::Wrap(errors::Make<TitleRenameError>(TitleRenameErrorKind::kNotFound, "n"), "outer"),
       "not_found", false},
      {"none in the chain", errors::New("plain"), "internal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error page = TitleRenameFailure(c.err, "  id-1 ");
    const auto* record = AsIntegration(page);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, c.code);
    EXPECT_EQ(record->retryable, c.retryable);
    EXPECT_EQ(record->message, c.err.Text());
    EXPECT_EQ(record->request_id, "id-1");
  }
}

}  // namespace
}  // namespace zolt::session::title
