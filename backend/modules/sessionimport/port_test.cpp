#include "backend/modules/sessionimport/port.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/modules/sessionimport/audit.h"
#include "backend/modules/sessionimport/recording_audit_testing.h"
#include "backend/modules/sessionimport/requests_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionimport {
namespace {

using json = nlohmann::json;
using managedsettings::ManagedSettings;
using nativehost::ImportPeer;

// The port over the real flags API of a temporary agent home, with the
// recording audit port installed for the test's duration.
struct Rig {
  testsupport::TempHome home;
  std::filesystem::path managed = home.Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  ManagedSettings policy{ManagedSettings::Options{.default_path = managed, .clock = &clock}};
  admission::Admissions admissions{policy};
  std::shared_ptr<featureflags::FeatureFlagsAPI> flags =
      featureflags::NewFeatureFlagsAPI(home.agent_home(), policy, &admissions);
  std::shared_ptr<SessionImportPort> port = NewSessionImportPort(flags, [] { return std::string("install-1"); });
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();

  Rig() { SetDurableSessionImport(audit); }
  ~Rig() {
    port->Close();
    SetDurableSessionImport(nullptr);
  }
};

struct Live {
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ImportPeer peer;
};

Live Peer(std::string launch = "L", std::string listener = "Li") {
  Live live;
  live.peer = ImportPeer{.launch_id = std::move(launch),
                         .origin_launch_id = "origin",
                         .listener_id = std::move(listener),
                         .agent_dir = "/agent",
                         .actor_id = "actor-1",
                         .identity_scope = "org-1",
                         .identity_generation = 3,
                         .workspace_verified = true,
                         .generation = 7,
                         .current = [alive = live.alive] { return alive->load(); },
                         .publish = {}};
  return live;
}

struct Answer {
  std::string code;
  json members;
};

Answer Call(Rig& rig, const ImportPeer& peer, const std::string& op, const json& payload = json::object()) {
  const nativehost::ImportResponse r =
      rig.port->Handle(ctx::Context::Background(), peer,
                       {.version = 1, .protocol = "session-import/v1", .op = op, .payload = payload.dump()});
  return {r.error_code, r.members.empty() ? json::object() : json::parse(r.members)};
}

json BindingRef(const std::string& id, std::uint64_t epoch = 0) {
  json b = {{"bindingId", id}};
  if (epoch != 0) b["epoch"] = epoch;
  return {{"binding", b}};
}


// Binds and acknowledges the epoch; returns the binding id and the authority.
std::pair<std::string, json> BindApplied(Rig& rig, const ImportPeer& peer) {
  const Answer bound = Call(rig, peer, "import_bind");
  EXPECT_EQ(bound.code, "");
  const std::string id = bound.members.value("bindingId", "");
  const Answer applied = Call(rig, peer, "import_state_applied", BindingRef(id, bound.members["authority"]["epoch"]));
  EXPECT_EQ(applied.code, "");
  return {id, bound.members["authority"]};
}

TEST(SessionImportPort, FirstBindAnswersTheLaunchBindingAndProtocols) {
  Rig rig;
  Live a = Peer();
  const Answer bound = Call(rig, a.peer, "import_bind");
  ASSERT_EQ(bound.code, "");
  EXPECT_EQ(bound.members["bindingId"], "L/Li/1");
  EXPECT_EQ(bound.members["protocols"], json({"session-import-governance.v1", "session-import-audit.v1"}));
  const json& authority = bound.members["authority"];
  EXPECT_EQ(authority["epoch"], 1);
  EXPECT_EQ(authority["baseAllowed"], true);
  EXPECT_EQ(authority["extendedAllowed"], true);
  EXPECT_FALSE(authority.contains("baseReason"));
  EXPECT_EQ(authority["actorScope"], json({{"actorId", "actor-1"},
                                           {"organizationId", "org-1"},
                                           {"installId", "install-1"},
                                           {"revocationGeneration", 3}}));
  EXPECT_EQ(authority["auditRequired"], true);

  // The same launch again keeps its id; another origin of it is refused.
  EXPECT_EQ(Call(rig, a.peer, "import_bind").members["bindingId"], "L/Li/1");
  ImportPeer other = a.peer;
  other.origin_launch_id = "another";
  EXPECT_EQ(Call(rig, other, "import_bind").code, "native_launch_revoked");
  other = a.peer;
  other.generation = 8;
  EXPECT_EQ(Call(rig, other, "import_bind").code, "native_launch_revoked");
  // A request on a binding from another launch is refused.
  EXPECT_EQ(Call(rig, Peer("M").peer, "import_state", BindingRef("L/Li/1")).code, "native_launch_revoked");
  EXPECT_EQ(Call(rig, a.peer, "import_state", BindingRef("nope")).code, "native_launch_revoked");
  EXPECT_EQ(Call(rig, a.peer, "import_state_applied").code, "invalid_native_request");
  EXPECT_EQ(Call(rig, a.peer, "import_other", BindingRef("L/Li/1")).code, "invalid_native_request");
  // A lost launch answers nothing more.
  a.alive->store(false);
  EXPECT_EQ(Call(rig, a.peer, "import_state", BindingRef("L/Li/1")).code, "native_launch_revoked");
}

TEST(SessionImportPort, SixtyFourPendingBindingsRefuseAFurtherLaunchUntilOneIsLost) {
  Rig rig;
  std::vector<Live> launches;
  for (int i = 0; i < 64; ++i) {
    launches.push_back(Peer("L" + std::to_string(i)));
    ASSERT_EQ(Call(rig, launches.back().peer, "import_bind").code, "");
  }
  Live extra = Peer("extra");
  EXPECT_EQ(Call(rig, extra.peer, "import_bind").code, "native_pending_limit");
  launches[10].alive->store(false);
  EXPECT_EQ(Call(rig, extra.peer, "import_bind").code, "");
  // A closed port answers nothing.
  rig.port->Close();
  EXPECT_EQ(Call(rig, extra.peer, "import_bind").code, "native_launch_revoked");
}

TEST(SessionImportPort, AnImportFlagTurnedOffMovesSerialAndEpochAndRefusesExtendedPrepares) {
  Rig rig;
  Live a = Peer();
  auto [id, authority] = BindApplied(rig, a.peer);

  // Under the acknowledged epoch both kinds of source reach the audit port.
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "trae", authority, "s1")).members["reservationId"], "p1");
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", authority, "s2")).members["reservationId"], "p2");

  ASSERT_TRUE(rig.flags->Set("sessionImportExtendedSources", false));
  rig.port->Changed();
  const Answer state = Call(rig, a.peer, "import_state", BindingRef(id));
  const json& now = state.members["authority"];
  EXPECT_GT(now["epoch"].get<std::uint64_t>(), authority["epoch"].get<std::uint64_t>());
  EXPECT_EQ(now["extendedRevocationSerial"], 1);
  EXPECT_EQ(now["baseRevocationSerial"], 0);
  EXPECT_EQ(now["extendedAllowed"], false);
  EXPECT_EQ(now["extendedReason"], "user-off");
  EXPECT_EQ(now["baseAllowed"], true);
  EXPECT_EQ(rig.port->Snapshot(a.peer).extended_reason, "user-off");

  // The old epoch is no longer the binding's.
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "trae", authority, "s3")).code, "governance_changed");
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", authority, "s3")).code, "governance_changed");
  // Not yet acknowledged: still refused.
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", now, "s3")).code, "governance_changed");
  ASSERT_EQ(Call(rig, a.peer, "import_state_applied", BindingRef(id, now["epoch"])).code, "");
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "trae", now, "s3")).code, "governance_changed");
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", now, "s3")).code, "");
  EXPECT_EQ(rig.audit->prepares.size(), 3u);
  const SessionImportPrepare& last = rig.audit->prepares.back();
  EXPECT_EQ(last.expected_actor, "actor-1");
  EXPECT_EQ(last.expected_scope, "org-1");
  EXPECT_EQ(last.origin_launch_id, "origin");
  EXPECT_EQ(last.origin_generation, 7u);
  EXPECT_TRUE(last.has_expected_scope);

  // An applied epoch that a change overtook is refused.
  ASSERT_TRUE(rig.flags->Set("sessionImportExtendedSources", true));
  EXPECT_EQ(Call(rig, a.peer, "import_state_applied", BindingRef(id, now["epoch"])).code, "governance_changed");
  const ImportGovernanceSnapshot snapshot = rig.port->Snapshot(a.peer);
  EXPECT_TRUE(snapshot.compatible);
  EXPECT_TRUE(snapshot.extended_allowed);
  EXPECT_EQ(snapshot.applied_epoch, now["epoch"].get<std::uint64_t>());
  EXPECT_EQ(rig.port->Snapshot(Peer("none").peer), ImportGovernanceSnapshot{});
}

TEST(SessionImportPort, PrepareCommitAndReceiptFollowTheAuditPort) {
  Rig rig;
  Live a = Peer();
  auto [id, authority] = BindApplied(rig, a.peer);
  ASSERT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", authority, "s1")).members["reservationId"], "p1");
  const json committed = {{"committed",
                           {{"bindingId", id}, {"operationId", "op-s1"}, {"publicationId", "pub-s1"},
                            {"reservationId", "p1"}, {"sessionId", "s1"}, {"source", "codex"}, {"messageCount", 3}}}};
  const Answer receipt = Call(rig, a.peer, "import_committed", committed);
  EXPECT_EQ(receipt.members, json({{"receiptId", "r-p1"}, {"eventId", "e-p1"}}));
  json stored = {{"receipt", {{"bindingId", id}, {"publicationId", "pub-s1"}, {"reservationId", "p1"},
                              {"receiptId", "r-p1"}}}};
  EXPECT_EQ(Call(rig, a.peer, "import_receipt_stored", stored).code, "");
  EXPECT_EQ(rig.audit->reservations[0].state, "native_receipt_stored");
  stored["receipt"]["receiptId"] = "r-other";
  EXPECT_EQ(Call(rig, a.peer, "import_receipt_stored", stored).code, "audit_unknown");

  rig.audit->not_required = true;
  const Answer none = Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", authority, "s2"));
  EXPECT_EQ(none.members, json({{"notRequired", true}}));

  const struct {
    Error error;
    const char* code;
  } mapped[] = {
      {ErrAuditCapacity, "audit_capacity"},
      {ErrAuditConflict, "audit_conflict"},
      {ErrAuditUnknown, "audit_unknown"},
      {ErrAuditInvalid, "invalid_native_request"},
      {errors::Wrap(ErrAuditScopeChanged, "prepare"), "governance_changed"},
      {ErrAuditUnavailable, "audit_unavailable"},
      {errors::New("disk on fire"), "audit_unavailable"},
  };
  for (const auto& m : mapped) {
    SCOPED_TRACE(m.code);
    rig.audit->fail_prepare = m.error;
    EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", authority, "s3")).code, m.code);
  }
  // Without an audit port the audit is no longer required: a new epoch.
  SetDurableSessionImport(nullptr);
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", authority, "s3")).code, "governance_changed");
  const json unaudited = BindApplied(rig, a.peer).second;
  EXPECT_EQ(unaudited["auditRequired"], false);
  EXPECT_EQ(Call(rig, a.peer, "import_prepare", PreparePayload(id, "codex", unaudited, "s3")).code, "audit_unavailable");
}

SessionImportReservation Reserved(std::string id, std::string source = "codex", std::uint64_t generation = 1) {
  return {.preparation_id = id,
          .operation_id = "op-" + id,
          .publication_id = "pub-" + id,
          .source = std::move(source),
          .native_session_id = "s-" + id,
          .native_generation = generation,
          .state = "prepared"};
}

json Entry(const std::string& id, std::uint64_t generation = 1) {
  return {{"sessionId", "s-" + id},
          {"nativeGeneration", generation},
          {"operationId", "op-" + id},
          {"publicationId", "pub-" + id},
          {"reservationId", id}};
}

TEST(SessionImportPort, ReconcilePagesAfterACursorAndRefusesBadPages) {
  Rig rig;
  Live a = Peer();
  auto [id, authority] = BindApplied(rig, a.peer);
  for (const char* r : {"c", "a", "b"}) rig.audit->Add(Reserved(r));
  rig.audit->Add(Reserved("aa", "task_package"));
  const auto reconcile = [&](json fields) {
    fields["bindingId"] = id;
    return Call(rig, a.peer, "import_reconcile", {{"reconcile", fields}});
  };
  const Answer first = reconcile({{"limit", 2}});
  ASSERT_EQ(first.code, "");
  ASSERT_EQ(first.members["reservations"].size(), 2u);
  EXPECT_EQ(first.members["reservations"][0]["reservationId"], "a");
  EXPECT_EQ(first.members["reservations"][1]["reservationId"], "b");
  EXPECT_EQ(first.members["reservations"][0]["sessionId"], "s-a");
  EXPECT_EQ(first.members["reservations"][0]["state"], "prepared");
  EXPECT_EQ(first.members["nextCursor"], "after:b");
  const Answer second = reconcile({{"limit", 2}, {"cursor", "after:b"}});
  ASSERT_EQ(second.members["reservations"].size(), 1u);
  EXPECT_EQ(second.members["reservations"][0]["reservationId"], "c");
  EXPECT_FALSE(second.members.contains("nextCursor"));

  for (const json& bad : {json{{"limit", 0}}, json{{"limit", 101}}, json{{"limit", 1}, {"cursor", "after:"}},
                          json{{"limit", 1}, {"cursor", "before:a"}},
                          json{{"limit", 1}, {"cursor", "after:" + std::string(161, 'x')}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(reconcile(bad).code, "invalid_native_request");
  }
  rig.audit->fail_list = ErrAuditCapacity;
  EXPECT_EQ(reconcile({{"limit", 1}}).code, "audit_capacity");
}

json Renamed(json entry) {
  entry["operationId"] = "x";
  return entry;
}

TEST(SessionImportPort, ACompletionCancelsOnlyWhenEveryEntryIsBehindItsFence) {
  const struct Case {
    const char* name;
    json completion;
    const char* code;
  } cases[] = {
      {"fence equal to the native generation",
       {{"reconciliationId", "rec"},
        {"absent", {Entry("a"), Entry("b")}},
        {"storageFences", {{{"sessionId", "s-a"}, {"generation", 2}}, {{"sessionId", "s-b"}, {"generation", 1}}}}},
       "audit_conflict"},
      {"no fence", {{"reconciliationId", "rec"}, {"absent", {Entry("a")}}}, "audit_conflict"},
      {"one reservation absent and terminated",
       {{"reconciliationId", "rec"},
        {"absent", {Entry("a")}},
        {"terminated", {Entry("a")}},
        {"storageFences", {{{"sessionId", "s-a"}, {"generation", 5}}}}},
       "audit_conflict"},
      {"other operation",
       {{"absent", {Renamed(Entry("a")), Entry("a")}},
        {"storageFences", {{{"sessionId", "s-a"}, {"generation", 5}}}}},
       "audit_conflict"},
      {"a fence twice",
       {{"absent", {Entry("a")}},
        {"storageFences", {{{"sessionId", "s-a"}, {"generation", 5}}, {{"sessionId", "s-a"}, {"generation", 6}}}}},
       "invalid_native_request"},
      {"a task package reservation",
       {{"absent", {Entry("t")}}, {"storageFences", {{{"sessionId", "s-t"}, {"generation", 5}}}}},
       "invalid_native_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Live a = Peer();
    auto [id, authority] = BindApplied(rig, a.peer);
    for (const char* r : {"a", "b"}) rig.audit->Add(Reserved(r));
    rig.audit->Add(Reserved("t", "task_package"));
    const Answer answer = Call(rig, a.peer, "import_reconcile",
                               {{"reconcile", {{"bindingId", id}, {"limit", 10}, {"completion", c.completion}}}});
    EXPECT_EQ(answer.code, c.code);
    EXPECT_TRUE(rig.audit->cancelled.empty());
  }

  Rig rig;
  Live a = Peer();
  auto [id, authority] = BindApplied(rig, a.peer);
  for (const char* r : {"a", "b"}) rig.audit->Add(Reserved(r));
  json terminated = Entry("b");
  terminated["terminationReceiptId"] = "term-b";
  const json completion = {
      {"reconciliationId", "rec"},
      {"absent", {Entry("a")}},
      {"terminated", {terminated}},
      {"storageFences", {{{"sessionId", "s-a"}, {"generation", 2}}, {{"sessionId", "s-b"}, {"generation", 9}}}}};
  const Answer answer = Call(rig, a.peer, "import_reconcile",
                             {{"reconcile", {{"bindingId", id}, {"limit", 10}, {"completion", completion}}}});
  ASSERT_EQ(answer.code, "");
  ASSERT_EQ(rig.audit->cancelled.size(), 1u);
  const std::vector<SessionImportCancellation> want = {
      {.preparation_id = "a", .operation_id = "op-a", .publication_id = "pub-a", .termination_receipt_id = "rec",
       .outcome = "terminated_unpublished", .has_storage_fence = true, .session_id = "s-a", .native_generation = 2,
       .prepared_generation = 1},
      {.preparation_id = "b", .operation_id = "op-b", .publication_id = "pub-b", .termination_receipt_id = "term-b",
       .outcome = "terminated_unpublished", .has_storage_fence = true, .session_id = "s-b", .native_generation = 9,
       .prepared_generation = 1}};
  EXPECT_EQ(rig.audit->cancelled[0], want);
  // The page is read after the cancellations.
  EXPECT_EQ(answer.members["reservations"][0]["state"], "cancelled");
}

TEST(SessionImportPort, AHundredLongReservationsPageUnderTheHostBodyCap) {
  Rig rig;
  Live a = Peer();
  auto [id, authority] = BindApplied(rig, a.peer);
  for (int i = 0; i < 100; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    SessionImportReservation r = Reserved("r" + n);
    // Every id at its longest, of characters the answer's encoding escapes.
    r.operation_id = std::string(253, '<') + n + "o";
    r.publication_id = std::string(253, '&') + n + "p";
    r.native_session_id = std::string(253, '>') + n + "s";
    rig.audit->Add(std::move(r));
  }
  std::vector<std::string> seen;
  std::string cursor;
  for (int page = 0; page < 100; ++page) {
    json fields = {{"bindingId", id}, {"limit", 100}};
    if (!cursor.empty()) fields["cursor"] = cursor;
    const nativehost::ImportResponse r = rig.port->Handle(
        ctx::Context::Background(), a.peer,
        {.version = 1, .protocol = "session-import/v1", .op = "import_reconcile",
         .payload = json{{"reconcile", fields}}.dump()});
    ASSERT_EQ(r.error_code, "");
    // Escaped the way the host encodes it, the answer stays under 64 KiB.
    const json members = json::parse(r.members);
    std::string escaped = r.members;
    for (char c : {'<', '>', '&'}) {
      for (std::size_t at = escaped.find(c); at != std::string::npos; at = escaped.find(c, at)) {
        escaped.replace(at, 1, "\\u003c");
      }
    }
    EXPECT_LT(escaped.size() + 100, 65536u);
    for (const json& one : members["reservations"]) seen.push_back(one["reservationId"]);
    if (!members.contains("nextCursor")) break;
    ASSERT_LT(members["reservations"].size(), 100u);
    cursor = members["nextCursor"];
  }
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(SessionImportPort, TaskTransferIsUnavailableUntilAPortExists) {
  Rig rig;
  Live a = Peer();
  auto [id, authority] = BindApplied(rig, a.peer);
  json payload = BindingRef(id);
  payload["transfer"] = {{"operationId", "o"}, {"stage", "read_source"}, {"sourceIds", json::array()},
                         {"targetIds", json::array()}};
  const Answer answer = Call(rig, a.peer, "task_transfer_check", payload);
  ASSERT_EQ(answer.code, "");
  EXPECT_EQ(answer.members["transfer"]["allowed"], false);
  EXPECT_EQ(answer.members["transfer"]["code"], "authority_unavailable");
  EXPECT_EQ(Call(rig, a.peer, "task_transfer_check", BindingRef(id)).code, "invalid_native_request");
}

}  // namespace
}  // namespace zolt::sessionimport
