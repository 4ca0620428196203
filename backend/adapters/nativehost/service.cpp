#include "backend/adapters/nativehost/service.h"

#include "backend/adapters/nativehost/import_wire.h"
#include "backend/adapters/nativehost/session_import.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "backend/contract/errors/error.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/adapters/workspaceauthority/records.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::nativehost {

using Json = nlohmann::ordered_json;
using canonjson::Schema;

namespace {

constexpr std::string_view kRearmProtocol = "rearm/v1";
constexpr std::string_view kSkillLoadProtocol = "skill-load/v1";
constexpr std::string_view kLifecycleProtocol = "recursive-lifecycle/v1";
constexpr std::string_view kLearningProtocol = "swarm-learning/v1";
constexpr std::size_t kMaxScopes = 1024;
constexpr std::size_t kMaxDecisions = 4096;
constexpr std::size_t kMaxFacts = 4096;
constexpr std::size_t kMaxReports = 6;
constexpr std::size_t kMaxInterruptions = 8;

enum class RunState : std::uint8_t { kIdle, kAsked, kAdmitted, kFailedUnsealed, kSealedUnsettled, kFinished };

struct ScopeRecord {
  Scope owner;
  std::uint64_t identity = 0;
  RunState run = RunState::kIdle;
  bool published = false;
  std::optional<Clock::time_point> expires_at;
};

struct DecisionRecord {
  Check check;
  Decision decision;
};

enum class Credential { kCurrent, kPending, kRoot };

struct Response {
  std::optional<bool> window_enabled;
  std::string op;
  std::string scope_handle;
  std::optional<Decision> decision;
  std::string error_code;
  std::vector<std::string> protocols;
  std::optional<Json> rearm;
};

Response Refusal(std::string op, std::string code) {
  Response r;
  r.op = std::move(op);
  r.error_code = std::move(code);
  return r;
}

Json DecisionJson(const Decision& d) {
  Json j = Json::object();
  j["effect"] = d.effect;
  j["reason"] = d.reason;
  j["key"] = d.key;
  j["source"] = d.source;
  j["decisionId"] = d.decision_id;
  j["policyGeneration"] = d.policy_generation;
  j["identityGeneration"] = d.identity_generation;
  return j;
}

std::string ResponseBody(const Response& r) {
  Json j = Json::object();
  if (r.window_enabled) j["windowEnabled"] = *r.window_enabled;
  j["version"] = 1;
  j["op"] = r.op;
  if (!r.scope_handle.empty()) j["scopeHandle"] = r.scope_handle;
  if (r.decision) j["decision"] = DecisionJson(*r.decision);
  if (!r.error_code.empty()) j["errorCode"] = r.error_code;
  if (!r.protocols.empty()) j["protocols"] = r.protocols;
  if (r.rearm) j["rearm"] = *r.rearm;
  return *canonjson::Encode(j);
}

std::string FactJson(const Fact& f) {
  Json counts = Json::object();
  counts["completed"] = f.counts.completed;
  counts["failed"] = f.counts.failed;
  counts["cancelled"] = f.counts.cancelled;
  if (f.counts.blocked) counts["blocked"] = *f.counts.blocked;
  Json j = Json::object();
  j["scopeHandle"] = f.scope_handle;
  j["operationId"] = f.operation_id;
  j["decisionId"] = f.decision_id;
  j["action"] = f.action;
  j["outcome"] = f.outcome;
  j["counts"] = counts;
  j["errorCode"] = f.error_code;
  return *canonjson::Encode(j);
}

bool ValidID(std::string_view id) {
  return !id.empty() && id.size() <= 256 && id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool ValidDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidProtocols(const std::vector<std::string>& protocols) {
  static const re2::RE2 kPattern("^[a-z][a-z0-9-]{0,23}/v[1-9][0-9]{0,2}$");
  if (protocols.empty() || protocols.size() > 8) return false;
  std::set<std::string> seen;
  for (const auto& p : protocols) {
    if (!re2::RE2::FullMatch(p, kPattern) || !seen.insert(p).second) return false;
  }
  return true;
}

bool ValidRearmCause(std::string_view cause) {
  return cause == "stale" || cause == "closed" || cause == "transport" || cause == "protocol" ||
         cause == "authentication";
}

bool ValidScope(const Scope& s) {
  if (!ValidID(s.session_id) || s.posture_generation == 0) return false;
  if (s.workspace.size() > 4096 || s.workspace.find('\0') != std::string::npos) return false;
  if (s.surface != "code" && s.surface != "vuruva" && s.surface != "chat") return false;
  const bool skill = ValidID(s.turn_id) && s.fanout_id.empty() && s.mission_id.empty() && s.instruction_id.empty();
  const bool fanout = ValidID(s.turn_id) && ValidID(s.fanout_id) && s.mission_id.empty() && s.instruction_id.empty();
  const bool mission = s.turn_id.empty() && s.fanout_id.empty() && ValidID(s.mission_id) && ValidID(s.instruction_id);
  return skill || fanout || mission;
}

bool ValidCheck(const Check& c) {
  if (!ValidID(c.scope_handle) || !ValidID(c.operation_id) || !ValidDigest(c.request_digest)) return false;
  if (c.posture_generation == 0) return false;
  if (c.stage != "prepare" && c.stage != "publish" && c.stage != "dispatch") return false;
  const Target& t = c.target;
  if (t.model.size() > 256 || t.tool.size() > 256 || t.mcp_server.size() > 256 || t.path.size() > 4096) return false;
  if (t.learning && !(c.action == "collaboration_data" && t.tool == "swarm_learning")) return false;
  if (c.action == "admit" || c.action == "resume") {
    return (c.stage == "prepare" || c.stage == "publish") && t.model.empty() && t.tool.empty() && t.path.empty() &&
           t.mcp_server.empty() && !t.learning;
  }
  if (c.stage != "dispatch") return false;
  if (c.action == "skill_load") return ValidID(t.path) && t.model.empty() && t.tool.empty() && t.mcp_server.empty();
  if (c.action == "tool_dispatch") return ValidID(t.tool) && t.model.empty();
  if (c.action == "model_dispatch") return ValidID(t.model) && t.tool.empty() && t.path.empty() && t.mcp_server.empty();
  if (c.action == "collaboration_data") {
    if (!t.model.empty() || !t.path.empty() || !t.mcp_server.empty()) return false;
    if (t.tool == "swarm_message") return true;
    return t.tool == "swarm_learning" && t.learning && t.learning->version == 1 && t.learning->generation != 0 &&
           ValidDigest(t.learning->policy_digest);
  }
  return false;
}

bool ValidFact(const Fact& f) {
  if (!ValidID(f.scope_handle) || !ValidID(f.operation_id)) return false;
  if (f.counts.completed > 512 || f.counts.failed > 512 || f.counts.cancelled > 512) return false;
  if (f.counts.blocked && *f.counts.blocked > 512) return false;
  static const std::set<std::string> kCodes = {"",        "cancelled",      "owner_lost",
                                               "policy_denied", "storage_failed", "execution_failed"};
  if (!kCodes.contains(f.error_code)) return false;
  if (f.action == "admission_published" || f.action == "resume_committed") {
    return f.outcome == "committed" && ValidID(f.decision_id);
  }
  if (f.action == "terminal_settled") return f.outcome == "completed" || f.outcome == "failed" || f.outcome == "cancelled";
  if (f.action == "stop_sealed") return f.outcome == "stopped";
  return false;
}

// --- Request decoding.

const Schema& RequestSchema() {
  static const Schema kSchema = [] {
    const Schema handle = Schema::Object({{"scopeHandle"}});
    return Schema::Object({
        {"version"},
        {"op"},
        {"ready", Schema::Object({{"launchId"}, {"listenerId"}, {"agentDir"}, {"generation"}})},
        {"scope", Schema::Object({{"sessionId"}, {"surface"}, {"workspace"}, {"turnId"}, {"fanoutId"}, {"missionId"},
                                  {"instructionId"}, {"postureGeneration"}})},
        {"check",
         Schema::Object({{"scopeHandle"}, {"operationId"}, {"action"}, {"stage"}, {"requestDigest"},
                         {"postureGeneration"},
                         {"target", Schema::Object({{"model"}, {"tool"}, {"path"}, {"mcpServer"},
                                                    {"learning", Schema::Object({{"version"}, {"generation"},
                                                                                 {"policyDigest"}})}})}})},
        {"fact", Schema::Object({{"scopeHandle"}, {"operationId"}, {"decisionId"}, {"action"}, {"outcome"},
                                 {"counts", Schema::Object({{"completed"}, {"failed"}, {"cancelled"}, {"blocked"}})},
                                 {"errorCode"}})},
        {"protocols", Schema::Array(Schema())},
        {"rearm", Schema::Object({{"arm"}, {"kernelNonce"}, {"cause"}})},
        {"releaseScope", handle},
        {"interruption", Schema::Object({{"arm"}, {"scopeHandle"}, {"identityGeneration"}})},
        {"endRecursive", handle},
    });
  }();
  return kSchema;
}

struct ReadyPayload {
  std::string launch_id, listener_id, agent_dir;
  std::uint64_t generation = 0;
};
struct RearmPayload {
  std::uint64_t arm = 0;
  std::string kernel_nonce, cause;
};
struct InterruptionPayload {
  std::uint64_t arm = 0;
  std::string scope_handle;
  std::uint64_t identity_generation = 0;
};

struct Request {
  std::int64_t version = 0;
  std::string op;
  std::optional<ReadyPayload> ready;
  std::optional<Scope> scope;
  std::optional<Check> check;
  std::optional<Fact> fact;
  std::optional<std::vector<std::string>> protocols;
  std::optional<RearmPayload> rearm;
  std::optional<std::string> release_scope;
  std::optional<InterruptionPayload> interruption;
  std::optional<std::string> end_recursive;
};

// Fills `r` as far as it decodes (so a refusal can name the op).
Result<void> DecodeRequest(std::string_view body, Request& r) {
  Json j = TRY(DecodeStrictBody(body, RequestSchema()));
  TRY(ReadI64(j, "version", r.version));
  TRY(ReadString(j, "op", r.op));
  if (j.contains("ready")) {
    const Json& o = j["ready"];
    ReadyPayload p;
    TRY(ReadString(o, "launchId", p.launch_id));
    TRY(ReadString(o, "listenerId", p.listener_id));
    TRY(ReadString(o, "agentDir", p.agent_dir));
    TRY(ReadU64(o, "generation", p.generation));
    r.ready = std::move(p);
  }
  if (j.contains("scope")) {
    const Json& o = j["scope"];
    Scope s;
    TRY(ReadString(o, "sessionId", s.session_id));
    TRY(ReadString(o, "surface", s.surface));
    TRY(ReadString(o, "workspace", s.workspace));
    TRY(ReadString(o, "turnId", s.turn_id));
    TRY(ReadString(o, "fanoutId", s.fanout_id));
    TRY(ReadString(o, "missionId", s.mission_id));
    TRY(ReadString(o, "instructionId", s.instruction_id));
    TRY(ReadU64(o, "postureGeneration", s.posture_generation));
    r.scope = std::move(s);
  }
  if (j.contains("check")) {
    const Json& o = j["check"];
    Check c;
    TRY(ReadString(o, "scopeHandle", c.scope_handle));
    TRY(ReadString(o, "operationId", c.operation_id));
    TRY(ReadString(o, "action", c.action));
    TRY(ReadString(o, "stage", c.stage));
    TRY(ReadString(o, "requestDigest", c.request_digest));
    TRY(ReadU64(o, "postureGeneration", c.posture_generation));
    if (o.contains("target")) {
      const Json& t = o["target"];
      TRY(ReadString(t, "model", c.target.model));
      TRY(ReadString(t, "tool", c.target.tool));
      TRY(ReadString(t, "path", c.target.path));
      TRY(ReadString(t, "mcpServer", c.target.mcp_server));
      if (t.contains("learning")) {
        LearningVersion l;
        TRY(ReadI64(t["learning"], "version", l.version));
        TRY(ReadU64(t["learning"], "generation", l.generation));
        TRY(ReadString(t["learning"], "policyDigest", l.policy_digest));
        c.target.learning = std::move(l);
      }
    }
    r.check = std::move(c);
  }
  if (j.contains("fact")) {
    const Json& o = j["fact"];
    Fact f;
    TRY(ReadString(o, "scopeHandle", f.scope_handle));
    TRY(ReadString(o, "operationId", f.operation_id));
    TRY(ReadString(o, "decisionId", f.decision_id));
    TRY(ReadString(o, "action", f.action));
    TRY(ReadString(o, "outcome", f.outcome));
    TRY(ReadString(o, "errorCode", f.error_code));
    if (o.contains("counts")) {
      const Json& c = o["counts"];
      TRY(ReadU32(c, "completed", f.counts.completed));
      TRY(ReadU32(c, "failed", f.counts.failed));
      TRY(ReadU32(c, "cancelled", f.counts.cancelled));
      if (c.contains("blocked")) {
        std::uint32_t blocked = 0;
        TRY(ReadU32(c, "blocked", blocked));
        f.counts.blocked = blocked;
      }
    }
    r.fact = std::move(f);
  }
  if (j.contains("protocols")) {
    std::vector<std::string> list;
    for (const Json& p : j["protocols"]) {
      if (!p.is_string()) return Fail(ErrInvalidJSONType);
      list.push_back(p.get<std::string>());
    }
    r.protocols = std::move(list);
  }
  if (j.contains("rearm")) {
    RearmPayload p;
    TRY(ReadU64(j["rearm"], "arm", p.arm));
    TRY(ReadString(j["rearm"], "kernelNonce", p.kernel_nonce));
    TRY(ReadString(j["rearm"], "cause", p.cause));
    r.rearm = std::move(p);
  }
  if (j.contains("releaseScope")) {
    std::string handle;
    TRY(ReadString(j["releaseScope"], "scopeHandle", handle));
    r.release_scope = std::move(handle);
  }
  if (j.contains("interruption")) {
    InterruptionPayload p;
    TRY(ReadU64(j["interruption"], "arm", p.arm));
    TRY(ReadString(j["interruption"], "scopeHandle", p.scope_handle));
    TRY(ReadU64(j["interruption"], "identityGeneration", p.identity_generation));
    r.interruption = std::move(p);
  }
  if (j.contains("endRecursive")) {
    std::string handle;
    TRY(ReadString(j["endRecursive"], "scopeHandle", handle));
    r.end_recursive = std::move(handle);
  }
  return {};
}

bool ValidRequest(const Request& r) {
  if (r.version != 1) return false;
  const int payloads = int(r.ready.has_value()) + int(r.scope.has_value()) + int(r.check.has_value()) +
                       int(r.fact.has_value()) + int(r.protocols.has_value()) + int(r.rearm.has_value()) +
                       int(r.release_scope.has_value()) + int(r.interruption.has_value()) +
                       int(r.end_recursive.has_value());
  const auto only = [&](bool present) { return present && payloads == 1; };
  if (r.op == "watch" || r.op == "context_window_policy") return payloads == 0;
  if (r.op == "ready") return only(r.ready.has_value());
  if (r.op == "negotiate") return only(r.protocols.has_value()) && ValidProtocols(*r.protocols);
  if (r.op == "rearm") {
    return only(r.rearm.has_value()) && r.rearm->arm != 0 && ValidDigest(r.rearm->kernel_nonce) &&
           ValidRearmCause(r.rearm->cause);
  }
  if (r.op == "interruption") {
    return only(r.interruption.has_value()) && ValidDigest(r.interruption->scope_handle) &&
           r.interruption->identity_generation != 0;
  }
  if (r.op == "bind_scope") return only(r.scope.has_value());
  if (r.op == "release_scope") return only(r.release_scope.has_value()) && ValidID(*r.release_scope);
  if (r.op == "end_recursive_scope") return only(r.end_recursive.has_value()) && ValidDigest(*r.end_recursive);
  if (r.op == "check") return only(r.check.has_value());
  if (r.op == "fact") return only(r.fact.has_value());
  return false;
}

// A canonical unsigned 64-bit decimal: digits only, no leading zero.
std::optional<std::uint64_t> CanonicalSequence(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Host and port of an http URL ("http://127.0.0.1:5/x" gives "127.0.0.1:5").
std::string HostPortOf(std::string_view url) {
  if (!url.starts_with("http://")) return "";
  url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

// --- Diagnostics: one process-wide queue, written by one background task so
// that no caller ever waits for the logger.

constexpr std::size_t kDiagnosticRoom = 64;

struct DiagnosticLine {
  std::string event, site;
  std::chrono::nanoseconds elapsed{};
};

struct DiagnosticQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DiagnosticLine> lines;
  bool started = false;
};

DiagnosticQueue& Diagnostics() {
  static auto* queue = new DiagnosticQueue();  // Never destroyed: its writer outlives every caller.
  return *queue;
}

void WriteDiagnostic(const DiagnosticLine& line) {
  try {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(line.elapsed).count();
    applog::For("nativehost")
        .Warn(line.event, {{"site", line.site}, {"elapsed_ms", static_cast<std::int64_t>(ms)}});
  } catch (...) {
    // A diagnostic that cannot be written is lost; nothing depends on it.
  }
}

void WriteDiagnostics() {
  DiagnosticQueue& q = Diagnostics();
  for (;;) {
    DiagnosticLine line;
    {
      std::unique_lock lock(q.mu);
      q.cv.wait(lock, [&] { return !q.lines.empty(); });
      line = std::move(q.lines.front());
      q.lines.pop_front();
    }
    WriteDiagnostic(line);
  }
}

}  // namespace

void ReportDiagnostic(std::string_view event, std::string_view site, std::chrono::nanoseconds elapsed) {
  DiagnosticQueue& q = Diagnostics();
  {
    std::lock_guard lock(q.mu);
    if (!q.started) {
      q.started = true;
      safego::Go("nativehost diagnostics", WriteDiagnostics);
    }
    if (q.lines.size() >= kDiagnosticRoom) return;
    q.lines.push_back({std::string(event), std::string(site), elapsed});
  }
  q.cv.notify_one();
}

// --- Arm and lineage state, guarded by the service lock.

struct PendingEvent {
  std::string kind;
  std::uint64_t policy = 0, identity = 0;
};

struct ArmState {
  LineageState* lineage = nullptr;
  std::uint64_t index = 0;
  std::string launch_id, listener_id;
  SecretBytes key;
  bool acked = false;
  Clock::time_point deadline{};
  std::uint64_t high = 0;
  std::array<std::uint64_t, 256> seen{};
  std::map<std::string, ScopeRecord> scopes;
  std::map<std::string, DecisionRecord> decisions;
  std::map<std::string, std::string> facts;
  bool watching = false;
  bool wake = false;
  std::uint64_t told_sequence = 0, told_policy = 0, told_identity = 0;
  bool heartbeat_due = false;
  bool lost = false;
};

// The evidence kept of one lost arm while "recursive-lifecycle/v1" is agreed:
// its recursive scopes, so that the engine may declare work under one of them
// interrupted; reported once the lineage has also re-armed.
struct InterruptedArm {
  ArmLoss loss;
  std::set<std::string> scopes;
  std::uint64_t identity = 0;
  Clock::time_point expires{};
  bool recovered = false, interrupted = false, reported = false;
};

struct LineageState {
  Bootstrap bootstrap;
  bool ready = false, contacted = false;
  bool skill_required = false, skill_ready = false;
  bool done = false;
  std::string end_cause, last_loss;
  std::shared_ptr<ArmState> root, arm, pending;
  bool negotiated = false, capable = false, lifecycle = false, learning = false;
  std::vector<std::string> protocols;
  std::uint64_t highest = 0;
  std::deque<Clock::time_point> committed;
  bool rearming = false;
  std::vector<ArmLoss> round;
  std::uint64_t window = 0;
  std::function<void()> stop_window;
  std::function<void()> end_activity;
  std::vector<ArmLoss> reports;
  bool notify = false;
  std::deque<InterruptedArm> interruptions;
};

struct Service::Impl {
  explicit Impl(Service& s) : service(s) {}
  Service& service;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // Every change a waiter may wait for.
  std::function<bool()> window_policy;
  std::string listener_id;
  std::string endpoint;
  std::shared_ptr<LineageState> launch;
  std::string identity_value, identity_scope_value;
  std::uint64_t identity_generation = 1, policy_generation = 1;
  std::uint64_t identity_request = 0, identity_verified = 0;
  int identity_reads = 0;
  bool workspace_verified = false;
  std::function<std::string()> identity_provider, identity_scope_provider;
  IdentityCommit identity_commit;
  ActivityHold lineage_activity;
  bool require_skill_load = false;
  std::shared_ptr<LearningSource> learning;
  std::shared_ptr<SessionImportPort> session_import;
  std::uint64_t session_import_serial = 0;
  std::atomic<std::size_t> pending{0};
  safego::TaskGroup tasks;

  const Options& opt() const { return service.config_.options; }
  Clock::time_point now() const { return Clock::now(); }
  bool VerifiedLocked() const { return identity_verified != 0 && identity_verified == identity_request; }
  bool RecursiveEnabled() const { return service.config_.enabled && service.config_.enabled(); }

  // The learning state as `arm` sees it: none without a source or when its
  // launch did not agree "swarm-learning/v1".
  std::optional<SwarmLearningState> LearningSnapshotLocked(const ArmState& arm) const {
    if (!learning || !arm.lineage->learning) return std::nullopt;
    if (auto current = learning->Current()) return current;
    return SwarmLearningState{.version = 1, .generation = 1, .enabled = false, .policy_digest = "", .reason = ""};
  }

  // True for any check but a learning check, which must quote the current state.
  bool LearningCheckCurrentLocked(const ArmState& arm, const Check& check) const {
    if (check.target.tool != "swarm_learning") return true;
    const auto& quote = check.target.learning;
    return quote && MatchesLearningVersion(LearningSnapshotLocked(arm), quote->version, quote->generation,
                                           quote->policy_digest);
  }

  bool RefreshLearningCheck(const ArmState& arm, const Check& check) {
    if (check.target.tool != "swarm_learning") return true;
    std::shared_ptr<LearningSource> source;
    {
      std::lock_guard lock(mu);
      source = learning;
    }
    if (!source) return false;
    source->Snapshot();
    std::lock_guard lock(mu);
    NudgeWatchLocked();
    return LearningCheckCurrentLocked(arm, check);
  }

  bool LiveCurrentLocked(const ArmState& arm) const {
    return launch && arm.lineage == launch.get() && !launch->done && launch->arm.get() == &arm && !arm.lost;
  }

  // --- Arms and lineages.

  void LoseArmLocked(ArmState& arm) {
    if (arm.lost) return;
    arm.lost = true;
    arm.scopes.clear();
    arm.decisions.clear();
    arm.facts.clear();
    cv.notify_all();
  }

  void EndLineageLocked(const std::string& cause) {
    if (!launch || launch->done) return;
    LineageState& l = *launch;
    if (l.capable && !l.rearming) l.last_loss = cause;
    l.end_cause = cause;
    if (l.end_activity) std::exchange(l.end_activity, nullptr)();
    if (l.arm) LoseArmLocked(*l.arm);
    if (l.pending) LoseArmLocked(*l.pending);
    l.pending.reset();
    ++l.window;
    if (l.stop_window) std::exchange(l.stop_window, nullptr)();
    l.done = true;
    cv.notify_all();
  }

  void LoseCurrentArmLocked(const std::string& cause) {
    if (!launch || launch->done) return;
    LineageState& l = *launch;
    if (!l.capable) {
      EndLineageLocked(cause);
      return;
    }
    if (l.pending) LoseArmLocked(*l.pending);
    l.pending.reset();
    if (l.arm->lost) return;
    const ArmLoss loss{.arm = l.arm->index, .cause = cause, .kernel_cause = "", .interrupted_work = false,
                       .evidence_verified = l.lifecycle};
    if (l.lifecycle) RetainInterruptionArmLocked(l, *l.arm, loss);
    LoseArmLocked(*l.arm);
    l.last_loss = cause;
    l.round.push_back(loss);
    if (!l.rearming) {
      l.rearming = true;
      StartLossWindowLocked(l);
    }
  }

  // Before the lost arm's tables are dropped.
  void RetainInterruptionArmLocked(LineageState& l, const ArmState& arm, const ArmLoss& loss) {
    const auto t = now();
    std::erase_if(l.interruptions, [&](const InterruptedArm& i) { return i.expires <= t; });
    if (l.interruptions.size() >= kMaxInterruptions) l.interruptions.pop_front();
    InterruptedArm kept{.loss = loss, .identity = identity_generation, .expires = t + opt().interruption_retention};
    for (const auto& [handle, record] : arm.scopes) {
      if (record.identity == identity_generation && !record.owner.IsSkill()) kept.scopes.insert(handle);
    }
    l.interruptions.push_back(std::move(kept));
  }

  void ReportInterruptionLocked(LineageState& l, InterruptedArm& i) {
    if (!i.recovered || !i.interrupted || i.reported || i.identity != identity_generation || i.expires <= now()) {
      return;
    }
    i.reported = true;
    const auto same = std::find_if(l.reports.begin(), l.reports.end(),
                                   [&](const ArmLoss& r) { return r.arm == i.loss.arm; });
    if (same != l.reports.end()) {
      same->interrupted_work = true;
    } else {
      ArmLoss loss = i.loss;
      loss.interrupted_work = true;
      l.reports.push_back(std::move(loss));
    }
    if (l.reports.size() > kMaxReports) l.reports.erase(l.reports.begin(), l.reports.end() - kMaxReports);
    l.notify = true;
    cv.notify_all();
  }

  void StartLossWindowLocked(LineageState& l) {
    const std::uint64_t w = ++l.window;
    LineageState* target = &l;
    l.stop_window = ctx::AfterDelay(opt().loss_window, [this, target, w] {
      std::lock_guard lock(mu);
      if (launch.get() == target && target->rearming && target->window == w) EndLineageLocked("rearm_timeout");
    });
  }

  void NudgeWatchLocked() {
    if (!launch || launch->done) return;
    ArmState& arm = *launch->arm;
    if (arm.lost || !arm.watching) return;
    if (arm.heartbeat_due || arm.told_policy != policy_generation || arm.told_identity != identity_generation) {
      arm.wake = true;
      cv.notify_all();
    }
  }

  // Each event carries the generations told so far, its own change included.
  std::vector<PendingEvent> UntoldEventsLocked(ArmState& arm) {
    std::vector<PendingEvent> kinds;
    if (!LiveCurrentLocked(arm) || !arm.watching || !VerifiedLocked()) return kinds;
    if (arm.told_policy != policy_generation) {
      arm.told_policy = policy_generation;
      kinds.push_back({"policy_changed", arm.told_policy, arm.told_identity});
    }
    if (arm.told_identity != identity_generation) {
      arm.told_identity = identity_generation;
      kinds.push_back({"identity_changed", arm.told_policy, arm.told_identity});
    }
    if (kinds.empty() && arm.heartbeat_due) kinds.push_back({"heartbeat", arm.told_policy, arm.told_identity});
    arm.heartbeat_due = false;
    return kinds;
  }

  void RearmedLocked(ArmState& arm) {
    if (!LiveCurrentLocked(arm) || !launch->rearming) return;
    LineageState& l = *launch;
    l.rearming = false;
    ++l.window;
    if (l.stop_window) std::exchange(l.stop_window, nullptr)();
    for (auto& loss : l.round) l.reports.push_back(std::move(loss));
    if (l.reports.size() > kMaxReports) l.reports.erase(l.reports.begin(), l.reports.end() - kMaxReports);
    l.round.clear();
    for (InterruptedArm& i : l.interruptions) {
      i.recovered = true;
      ReportInterruptionLocked(l, i);
    }
    l.notify = true;
    cv.notify_all();
  }

  // --- Identity.

  void ReportIfSlow(std::string_view event, std::string_view site, Clock::duration took) const {
    if (took > opt().slow_section) ReportDiagnostic(event, site, took);
  }

  template <class Step>
  auto TimeSegment(std::string_view site, Step&& step) -> std::invoke_result_t<Step&> {
    const auto start = now();
    if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
      step();
      ReportIfSlow("identity read segment slow", site, now() - start);
    } else {
      auto result = step();
      ReportIfSlow("identity read segment slow", site, now() - start);
      return result;
    }
  }

  // Reads the identity without the lock; only the latest requested read may
  // commit it to the workspace and take it.
  void RefreshIdentity() {
    const auto started = now();
    std::uint64_t r = 0;
    std::function<std::string()> actor_provider, scope_provider;
    IdentityCommit commit;
    Clock::duration lock_wait{};
    {
      std::lock_guard lock(mu);
      lock_wait = now() - started;
      ++identity_reads;
      r = ++identity_request;
      actor_provider = identity_provider;
      scope_provider = identity_scope_provider;
      commit = identity_commit;
    }
    ReportIfSlow("native host lock wait slow", "identity_read", lock_wait);
    std::string scope, actor;
    bool ok = true;
    try {
      TimeSegment("scope_provider", [&] {
        if (scope_provider) scope = scope_provider();
      });
      TimeSegment("identity_provider", [&] {
        if (actor_provider) actor = actor_provider();
      });
    } catch (...) {
      ok = false;
    }
    bool workspace = ok;
    bool latest = ok;
    if (ok && commit) {
      {
        std::lock_guard lock(mu);
        latest = identity_request == r;
      }
      if (latest) workspace = CommitIdentity(commit, scope, r);
    }
    std::lock_guard lock(mu);
    if (latest && identity_request == r) {
      identity_verified = r;
      workspace_verified = workspace;
      if (actor != identity_value || scope != identity_scope_value) {
        std::size_t dropped = 0;
        if (launch && !launch->done && !launch->arm->lost) {
          dropped = launch->arm->scopes.size();
          launch->arm->scopes.clear();
          launch->arm->decisions.clear();
          launch->arm->facts.clear();
        }
        LogGenerationChange("identity", identity_generation, dropped,
                            {.actor_before = identity_value, .actor_after = actor,
                             .scope_before = identity_scope_value, .scope_after = scope});
        identity_value = actor;
        identity_scope_value = scope;
        ++identity_generation;
      }
    }
    NudgeWatchLocked();
    --identity_reads;
    cv.notify_all();
  }

  // Whether read `r`'s scope was committed to the workspace. The guard lets the
  // publish happen only while `r` is still the latest request.
  bool CommitIdentity(const IdentityCommit& commit, const std::string& scope, std::uint64_t r) {
    auto publish_took = std::make_shared<std::atomic<Clock::rep>>(0);
    const IdentityCommitGuard guard = [this, r, publish_took](const PublishStep& step) -> Result<void> {
      std::lock_guard lock(mu);
      if (!step || identity_request != r) return Fail(workspaceauthority::ErrOwnerChanged);
      const auto start = now();
      Result<void> result = step();
      publish_took->store((now() - start).count());
      return result;
    };
    bool committed = false;
    try {
      committed = TimeSegment("workspace_commit", [&] { return commit(scope, guard).has_value(); });
    } catch (...) {
      committed = false;
    }
    ReportIfSlow("identity read segment slow", "workspace_publish", Clock::duration(publish_took->load()));
    if (!committed) {
      std::lock_guard lock(mu);
      if (identity_request == r) workspace_verified = false;
    }
    return committed;
  }

  // Waits, lock released meanwhile, for the identity to be verified-current.
  bool AwaitIdentityLocked(std::unique_lock<std::mutex>& lock, const ctx::Context& context) {
    const auto until = now() + opt().identity_wait;
    while (!VerifiedLocked()) {
      if (identity_reads == 0 || context.Done()) return false;
      if (cv.wait_until(lock, std::min(until, now() + std::chrono::milliseconds(50))) == std::cv_status::timeout &&
          now() >= until) {
        return VerifiedLocked();
      }
    }
    return true;
  }

  // Before and after texts of an identity rise; empty for a policy rise.
  struct IdentityTexts {
    std::string actor_before, actor_after, scope_before, scope_after;
  };

  static std::string ShortDigest(std::string_view text) { return text.empty() ? "" : Digest(text).substr(0, 12); }
  // Profile and account parts of an identity scope, each cut to 12 bytes.
  static std::pair<std::string, std::string> ScopeParts(std::string_view scope) {
    const auto slash = scope.find('/');
    if (slash == std::string_view::npos) return {"", ShortDigest(scope)};
    return {std::string(scope.substr(0, std::min<std::size_t>(slash, 12))),
            std::string(scope.substr(slash + 1, 12))};
  }

  void LogGenerationChange(std::string_view kind, std::uint64_t from, std::size_t dropped,
                           const IdentityTexts& texts = {}) {
    std::string k(kind);
    const bool identity = kind == "identity";
    const auto before = identity ? ScopeParts(texts.scope_before) : std::pair<std::string, std::string>();
    const auto after = identity ? ScopeParts(texts.scope_after) : std::pair<std::string, std::string>();
    const std::string actor_before = identity ? ShortDigest(texts.actor_before) : "";
    const std::string actor_after = identity ? ShortDigest(texts.actor_after) : "";
    // In the service's own task group, so the service outlives its log lines.
    (void)tasks.Go("nativehost generation change log", [k, from, dropped, before, after, actor_before, actor_after] {
      applog::For("nativehost")
          .Warn("native host generation changed; daemon scopes bound before it end Stale and rebind",
                {{"kind", k},
                 {"from", from},
                 {"to", from + 1},
                 {"actor_before", actor_before},
                 {"actor_after", actor_after},
                 {"profile_before", before.first},
                 {"profile_after", after.first},
                 {"account_scope_before", before.second},
                 {"account_scope_after", after.second},
                 {"scopes_dropped", static_cast<std::uint64_t>(dropped)}});
    });
  }
};


// ===== Operations (run by the endpoint; see Serve below).

namespace {

struct Authenticated {
  std::shared_ptr<ArmState> arm;
  std::shared_ptr<LineageState> lineage;
  Credential kind = Credential::kCurrent;
};

}  // namespace

struct Service::Ops {
  Impl& impl;
  const Options& opt;

  std::optional<Authenticated> AuthenticateLocked(const HttpRequest& request, std::uint64_t sequence,
                                                  std::string_view path, const std::string& body) {
    auto l = impl.launch;
    if (!l || l->done) return std::nullopt;
    const auto matches = [&](const std::shared_ptr<ArmState>& arm) {
      return arm && arm->launch_id == request.launch && arm->listener_id == request.listener;
    };
    Authenticated a{.arm = nullptr, .lineage = l};
    if (matches(l->arm) && !l->arm->lost) {
      a = {.arm = l->arm, .lineage = l, .kind = Credential::kCurrent};
    } else if (matches(l->pending)) {
      a = {.arm = l->pending, .lineage = l, .kind = Credential::kPending};
    } else if (l->capable && matches(l->root)) {
      a = {.arm = l->root, .lineage = l, .kind = Credential::kRoot};
    } else {
      return std::nullopt;
    }
    if (request.host != HostPortOf(l->bootstrap.endpoint)) return std::nullopt;
    ArmState& arm = *a.arm;
    const std::string frame = RequestFrameForPath(arm.launch_id, arm.listener_id, sequence, path, body);
    if (!ValidSignature(arm.key, frame, request.signature)) return std::nullopt;
    if (sequence == 0) return std::nullopt;
    if (arm.high >= 256 && sequence <= arm.high - 256) return std::nullopt;
    std::uint64_t& slot = arm.seen[sequence % 256];
    if (slot == sequence) return std::nullopt;
    slot = sequence;
    arm.high = std::max(arm.high, sequence);
    if (a.arm == l->root && !l->contacted) {
      l->contacted = true;
      arm.deadline = std::min(arm.deadline, impl.now() + opt.contact_ack_deadline);
      impl.cv.notify_all();
    }
    return a;
  }

  // 0 to go on, or the status of the refusal in `out`.
  int RefuseOffChannel(const Authenticated& a, const std::string& op, Response& out) {
    switch (a.kind) {
      case Credential::kRoot:
        if (op == "rearm" || op == "interruption") return 0;
        out = Refusal(op, "native_launch_revoked");
        return 409;
      case Credential::kPending:
        if (op == "ready" || op == "watch") return 0;
        out = Refusal(op, "native_not_ready");
        return 409;
      case Credential::kCurrent:
        if (a.arm->index != 0 && (op == "negotiate" || op == "rearm" || op == "interruption")) {
          out = Refusal(op, "invalid_native_request");
          return 400;
        }
        return 0;
    }
    return 0;
  }

  HttpAnswer Respond(const ArmState& arm, const std::string& request_signature, int status, const Response& r) {
    HttpAnswer answer;
    answer.status = status;
    answer.content_type = "application/json";
    answer.body = ResponseBody(r);
    answer.signature = Sign(arm.key, ResponseFrame(request_signature, status, answer.body));
    return answer;
  }

  // --- Session import.

  // The arm may carry import requests: the current, live, acknowledged arm
  // of the current launch, authenticated with its own credentials.
  bool ImportArmCurrentLocked(const Authenticated& a) const {
    return a.kind == Credential::kCurrent && impl.launch == a.lineage && !a.lineage->done &&
           a.lineage->arm == a.arm && !a.arm->lost && a.arm->acked;
  }

  HttpAnswer RespondImport(const ArmState& arm, const std::string& request_signature, int status,
                           const std::string& op, const ImportResponse& response) {
    HttpAnswer answer;
    answer.content_type = "application/json";
    auto body = ImportResponseBody(op, response);
    if (!body || body->size() > kImportBodyLimit) {
      status = 500;
      body = ImportResponseBody(op, ImportResponse{.error_code = "native_body_limit", .members = ""});
    }
    answer.status = status;
    answer.body = *body;
    answer.signature = Sign(arm.key, ResponseFrame(request_signature, status, answer.body));
    return answer;
  }

  HttpAnswer DispatchImport(const HttpRequest& http, const Authenticated& a, const std::string& body) {
    const auto refuse = [&](int status, const std::string& op, const char* code) {
      return RespondImport(*a.arm, http.signature, status, op, ImportResponse{.error_code = code, .members = ""});
    };
    std::string op;
    auto decoded = DecodeImportRequest(body, op);
    if (!decoded) return refuse(400, op, "invalid_native_request");
    std::shared_ptr<SessionImportPort> port;
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(impl.mu);
      port = impl.session_import;
      serial = impl.session_import_serial;
      if (!ImportArmCurrentLocked(a) || !port || !port->Enabled()) return refuse(409, op, "native_launch_revoked");
    }
    if (impl.pending.fetch_add(1) >= opt.pending_slots) {
      impl.pending.fetch_sub(1);
      return refuse(429, op, "native_pending_limit");
    }
    const auto limit = ctx::WithTimeout(
        ctx::Context::Background(), op == "import_workspace_confirm" ? opt.import_confirm_deadline : opt.import_deadline);
    struct Outcome {
      bool done = false;
      ImportResponse response;
      std::function<bool()> current;
    };
    auto outcome = std::make_shared<Outcome>();
    Impl* host = &impl;
    Ops ops = *this;
    const bool started = impl.tasks.Go("nativehost session import", [host, ops, a, port, serial, limit, outcome,
                                                                      request = std::move(*decoded)]() mutable {
      ImportResponse response;
      std::function<bool()> current;
      try {
        host->RefreshIdentity();
        std::optional<ImportPeer> peer;
        {
          std::lock_guard lock(host->mu);
          if (ops.ImportArmCurrentLocked(a) && host->VerifiedLocked() && host->session_import_serial == serial &&
              port->Enabled()) {
            peer = ops.PeerLocked(a, port, serial, limit.context);
          }
        }
        if (!peer || limit.context.Done()) {
          response.error_code = "native_launch_revoked";
        } else {
          response = port->Handle(limit.context, *peer, request);
          current = peer->current;
        }
      } catch (const std::exception& e) {
        safego::ReportPanic(errors::New(e.what()), "");
        response = ImportResponse{.error_code = "native_host_unavailable", .members = ""};
        current = nullptr;
      } catch (...) {
        safego::ReportPanic(errors::New("session import port panicked"), "");
        response = ImportResponse{.error_code = "native_host_unavailable", .members = ""};
        current = nullptr;
      }
      std::lock_guard lock(host->mu);
      outcome->response = std::move(response);
      outcome->current = std::move(current);
      outcome->done = true;
      host->pending.fetch_sub(1);
      host->cv.notify_all();
    });
    if (!started) {
      impl.pending.fetch_sub(1);
      return refuse(409, op, "native_launch_revoked");
    }
    std::unique_lock lock(impl.mu);
    while (!outcome->done && !a.arm->lost && !limit.context.Done()) {
      impl.cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!outcome->done) {
      const bool lost = a.arm->lost;
      lock.unlock();
      if (lost) return refuse(409, op, "native_launch_revoked");
      return refuse(504, op, "check_timeout");
    }
    const ImportResponse response = outcome->response;
    const std::function<bool()> current = outcome->current;
    lock.unlock();
    if (current && !current()) return refuse(409, op, "native_launch_revoked");
    if (limit.context.Done()) return refuse(504, op, "check_timeout");
    return RespondImport(*a.arm, http.signature, response.error_code == "native_launch_revoked" ? 409 : 200, op,
                         response);
  }

  // The peer of one import request; `mu` held.
  ImportPeer PeerLocked(const Authenticated& a, const std::shared_ptr<SessionImportPort>& port, std::uint64_t serial,
                        const ctx::Context& limit) {
    const LineageState& l = *a.lineage;
    ImportPeer peer{.launch_id = a.arm->launch_id,
                    .origin_launch_id = l.bootstrap.launch_id,
                    .listener_id = a.arm->listener_id,
                    .agent_dir = l.bootstrap.agent_dir,
                    .actor_id = impl.identity_value,
                    .identity_scope = impl.identity_scope_value,
                    .identity_generation = impl.identity_generation,
                    .workspace_verified = impl.workspace_verified,
                    .generation = l.bootstrap.generation,
                    .current = {},
                    .publish = {}};
    Impl* host = &impl;
    Ops ops = *this;
    // Whether the peer still speaks for the engine; `mu` held.
    auto current_locked = [host, ops, a, port, serial, actor = peer.actor_id, scope = peer.identity_scope,
                           generation = peer.identity_generation, workspace = peer.workspace_verified]() {
      return ops.ImportArmCurrentLocked(a) && host->VerifiedLocked() && host->session_import_serial == serial &&
             host->session_import == port && port->Enabled() && host->identity_value == actor &&
             host->identity_scope_value == scope && host->identity_generation == generation &&
             (!workspace || host->workspace_verified);
    };
    peer.current = [host, current_locked] {
      std::lock_guard lock(host->mu);
      return current_locked();
    };
    peer.publish = [host, current_locked, limit](const PublishStep& step) -> Result<void> {
      std::lock_guard lock(host->mu);
      if (!step || limit.Done() || !current_locked()) return Fail(workspaceauthority::ErrOwnerChanged);
      return step();
    };
    return peer;
  }

  // --- The engine's declaration of interrupted recursive work.

  std::pair<int, Response> ObserveInterruption(const Authenticated& a, const InterruptionPayload& p) {
    std::lock_guard lock(impl.mu);
    auto& l = *a.lineage;
    const bool current = impl.launch == a.lineage && !l.done && a.arm == l.root && l.lifecycle &&
                         impl.VerifiedLocked() && p.identity_generation == impl.identity_generation;
    if (current) {
      const auto t = impl.now();
      for (InterruptedArm& i : l.interruptions) {
        if (i.scopes.contains(p.scope_handle) && i.loss.arm == p.arm && i.identity == p.identity_generation &&
            i.expires > t) {
          i.interrupted = true;
          impl.ReportInterruptionLocked(l, i);
          Response r;
          r.op = "interruption";
          return {200, r};
        }
      }
    }
    return {409, Refusal("interruption", "stale_scope")};
  }

  // --- Lineage exchange: negotiate and rearm.

  std::pair<int, Response> ExchangeLineage(const Authenticated& a, const Request& request) {
    std::lock_guard lock(impl.mu);
    auto& l = *a.lineage;
    if (impl.launch != a.lineage || l.done) return {409, Refusal(request.op, "native_launch_revoked")};
    if (request.op == "negotiate") return NegotiateLocked(a, *request.protocols);
    return RearmLocked(a, *request.rearm);
  }

  std::pair<int, Response> NegotiateLocked(const Authenticated& a, const std::vector<std::string>& offered) {
    auto& l = *a.lineage;
    if (a.arm != l.root || l.arm != l.root || l.root->lost) return {409, Refusal("negotiate", "native_launch_revoked")};
    if (!l.root->acked) return {409, Refusal("negotiate", "native_not_ready")};
    if (!l.negotiated) {
      l.negotiated = true;
      const auto has = [&](std::string_view p) { return std::find(offered.begin(), offered.end(), p) != offered.end(); };
      if (has(kRearmProtocol)) {
        l.protocols.emplace_back(kRearmProtocol);
        l.capable = true;
      }
      if (has(kSkillLoadProtocol)) {
        l.protocols.emplace_back(kSkillLoadProtocol);
        l.skill_ready = true;
        impl.cv.notify_all();
      } else if (l.skill_required) {
        impl.EndLineageLocked("native_skill_load_unavailable");
        return {409, Refusal("negotiate", "native_skill_load_unavailable")};
      }
      if (has(kLifecycleProtocol)) {
        l.protocols.emplace_back(kLifecycleProtocol);
        l.lifecycle = true;
      }
      if (has(kLearningProtocol) && impl.learning) {
        l.protocols.emplace_back(kLearningProtocol);
        l.learning = true;
      }
    }
    Response r;
    r.op = "negotiate";
    r.protocols = l.protocols;
    return {200, r};
  }

  std::pair<int, Response> RearmLocked(const Authenticated& a, const RearmPayload& p) {
    auto& l = *a.lineage;
    if (!l.capable) return {409, Refusal("rearm", "rearm_refused")};
    if (p.arm <= l.highest) return {400, Refusal("rearm", "invalid_rearm")};
    const auto now = impl.now();
    while (!l.committed.empty() && l.committed.front() + opt.rearm_window <= now) l.committed.pop_front();
    if (l.committed.size() >= opt.rearm_limit) {
      impl.LoseCurrentArmLocked("rearm_requested");
      impl.EndLineageLocked("rearm_exhausted");
      return {409, Refusal("rearm", "rearm_exhausted")};
    }
    l.highest = p.arm;
    impl.LoseCurrentArmLocked("rearm_requested");
    if (!l.round.empty() && l.round.back().kernel_cause.empty()) l.round.back().kernel_cause = p.cause;
    std::string offer_launch, desktop_nonce;
    if (impl.service.config_.offer_ids) {
      auto ids = impl.service.config_.offer_ids();
      if (!ids) return {409, Refusal("rearm", "entropy_unavailable")};
      std::tie(offer_launch, desktop_nonce) = *ids;
    } else {
      auto id = RandomID(16);
      auto nonce = RandomID(32);
      if (!id || !nonce) return {409, Refusal("rearm", "entropy_unavailable")};
      offer_launch = *id;
      desktop_nonce = *nonce;
    }
    auto pending = std::make_shared<ArmState>();
    pending->lineage = &l;
    pending->index = p.arm;
    pending->launch_id = offer_launch;
    pending->listener_id = impl.listener_id;
    pending->key = ArmKey(l.root->key, ArmKeyFrame(l.root->launch_id, p.arm, offer_launch, impl.listener_id,
                                                   p.kernel_nonce, desktop_nonce));
    pending->deadline = now + opt.offer_deadline;
    l.pending = pending;
    Response r;
    r.op = "rearm";
    Json offer = Json::object();
    offer["arm"] = p.arm;
    offer["launchId"] = offer_launch;
    offer["listenerId"] = impl.listener_id;
    offer["desktopNonce"] = desktop_nonce;
    r.rearm = offer;
    return {200, r};
  }

  Response CommitOfferLocked(LineageState& l, ArmState& pending, const ReadyPayload& ready) {
    const bool valid = ready.launch_id == pending.launch_id && ready.listener_id == pending.listener_id &&
                       ready.agent_dir == l.bootstrap.agent_dir && ready.generation == l.bootstrap.generation &&
                       impl.now() <= pending.deadline && pending.listener_id == impl.listener_id;
    if (!valid) {
      impl.LoseArmLocked(pending);
      l.pending.reset();
      return Refusal("ready", "native_ack_invalid");
    }
    impl.LoseArmLocked(*l.arm);
    pending.acked = true;
    l.arm = l.pending;
    l.pending.reset();
    l.committed.push_back(impl.now());
    impl.cv.notify_all();
    Response r;
    r.op = "ready";
    return r;
  }

  // --- Dispatch of the ordinary operations.

  // `settle_locked`, when set, receives an answer that changes the arm's own
  // state (an acknowledgement that loses it) while the lock is still held, so
  // the waiting handler sees that answer rather than the loss it caused.
  Response Dispatch(const ctx::Context& context, const Authenticated& a, const Request& request,
                    const std::function<void(const Response&)>& settle_locked = {}) {
    const std::string& op = request.op;
    const bool recursive_only = op == "fact" || (op == "bind_scope" && !request.scope->IsSkill());
    if (recursive_only && !impl.RecursiveEnabled()) return Refusal(op, "native_recursive_disabled");
    impl.RefreshIdentity();
    if (context.Done()) return Refusal(op, "check_timeout");
    if (op == "context_window_policy") return WindowPolicy(context, a);
    if (op == "check") return CheckOp(context, a, *request.check);
    if (op == "fact") {
      std::optional<std::function<void()>> emission;
      Response r;
      {
        std::unique_lock lock(impl.mu);
        impl.AwaitIdentityLocked(lock, context);
        if (!impl.LiveCurrentLocked(*a.arm) || !a.arm->acked) return Refusal(op, "native_launch_revoked");
        if (!impl.RecursiveEnabled()) return Refusal(op, "native_recursive_disabled");
        r = FactLocked(*a.arm, *request.fact, emission);
      }
      if (emission) (*emission)();
      return r;
    }
    std::unique_lock lock(impl.mu);
    if (recursive_only && !impl.RecursiveEnabled()) return Refusal(op, "native_recursive_disabled");
    // Every operation waits out identity reads in flight (bounded), not only
    // skill bindings: concurrent requests each start a read, and without the
    // wait they would see one another's reads as a governance change.
    if (!impl.AwaitIdentityLocked(lock, context) && context.Done()) return Refusal(op, "check_timeout");
    auto& l = *a.lineage;
    if (impl.launch == a.lineage && !l.done && l.pending == a.arm) {
      if (!impl.VerifiedLocked()) return Refusal(op, "governance_changed");
      return CommitOfferLocked(l, *a.arm, *request.ready);
    }
    if (!impl.LiveCurrentLocked(*a.arm)) return Refusal(op, "native_launch_revoked");
    if (!impl.VerifiedLocked()) return Refusal(op, "governance_changed");
    ArmState& arm = *a.arm;
    if (op == "ready") {
      Response r = AcknowledgeLocked(l, arm, *request.ready);
      if (settle_locked) settle_locked(r);
      return r;
    }
    if (!arm.acked) return Refusal(op, "native_not_ready");
    if (op == "bind_scope") return BindLocked(l, arm, *request.scope);
    if (op == "release_scope") {
      const auto it = arm.scopes.find(*request.release_scope);
      if (it != arm.scopes.end()) {
        if (!it->second.owner.IsSkill()) return Refusal(op, "invalid_scope");
        arm.scopes.erase(it);
      }
      Response r;
      r.op = op;
      return r;
    }
    if (op == "end_recursive_scope" && l.lifecycle) {
      const auto it = arm.scopes.find(*request.end_recursive);
      if (it != arm.scopes.end() && it->second.owner.IsSkill()) return Refusal(op, "invalid_scope");
      FreeScopeLocked(arm, *request.end_recursive);
      Response r;
      r.op = op;
      return r;
    }
    return Refusal(op, "invalid_operation");
  }

  Response AcknowledgeLocked(LineageState& l, ArmState& arm, const ReadyPayload& ready) {
    const bool valid = !arm.acked && impl.now() <= arm.deadline && ready.launch_id == arm.launch_id &&
                       ready.listener_id == arm.listener_id && ready.agent_dir == l.bootstrap.agent_dir &&
                       ready.generation == l.bootstrap.generation;
    if (!valid) {
      impl.LoseCurrentArmLocked("ack_invalid");
      return Refusal("ready", "native_ack_invalid");
    }
    arm.acked = true;
    if (&arm == l.root.get()) l.ready = true;
    impl.cv.notify_all();
    Response r;
    r.op = "ready";
    return r;
  }

  void FreeScopeLocked(ArmState& arm, const std::string& handle) {
    arm.scopes.erase(handle);
    const std::string prefix = handle + "/";
    std::erase_if(arm.facts, [&](const auto& kv) { return kv.first.starts_with(prefix); });
    std::erase_if(arm.decisions, [&](const auto& kv) { return kv.second.check.scope_handle == handle; });
  }

  Response BindLocked(LineageState& l, ArmState& arm, const Scope& scope) {
    if (!ValidScope(scope)) return Refusal("bind_scope", "invalid_scope");
    const auto now = impl.now();
    std::vector<std::string> expired;
    for (const auto& [handle, record] : arm.scopes) {
      if (record.expires_at && *record.expires_at <= now) expired.push_back(handle);
    }
    for (const auto& handle : expired) FreeScopeLocked(arm, handle);
    if (arm.scopes.size() >= kMaxScopes) return Refusal("bind_scope", "scope_capacity");
    auto handle = RandomID(32);
    if (!handle) return Refusal("bind_scope", "entropy_unavailable");
    ScopeRecord record{.owner = scope, .identity = impl.identity_generation};
    if (scope.IsSkill()) {
      record.expires_at = now + opt.skill_scope_lifetime;
    } else if (l.lifecycle) {
      record.expires_at = now + opt.skill_scope_lifetime;
    }
    arm.scopes.emplace(*handle, std::move(record));
    Response r;
    r.op = "bind_scope";
    r.scope_handle = *handle;
    return r;
  }

  Response CheckOp(const ctx::Context& context, const Authenticated& a, const Check& check) {
    const std::string op = "check";
    if (!ValidCheck(check)) return Refusal(op, "invalid_check");
    ArmState& arm = *a.arm;
    std::unique_lock lock(impl.mu);
    auto found = arm.scopes.find(check.scope_handle);
    // Recursive scopes wait too: see Dispatch.
    if (!impl.AwaitIdentityLocked(lock, context) && context.Done()) return Refusal(op, "check_timeout");
    if (!impl.VerifiedLocked()) return Refusal(op, "governance_changed");
    const std::uint64_t policy = impl.policy_generation;
    const std::uint64_t identity = impl.identity_generation;
    found = arm.scopes.find(check.scope_handle);
    const auto now = impl.now();
    const auto usable_record = [&](const ScopeRecord& s) {
      return impl.LiveCurrentLocked(arm) && arm.acked && s.identity == identity &&
             s.owner.posture_generation == check.posture_generation && (!s.expires_at || *s.expires_at > now);
    };
    bool usable = found != arm.scopes.end() && usable_record(found->second);
    Scope scope;
    if (found != arm.scopes.end()) {
      scope = found->second.owner;
      if (scope.IsSkill() && check.action != "skill_load" && check.action != "collaboration_data") usable = false;
    }
    lock.unlock();
    if (found != arm.scopes.end() && !scope.IsSkill() && !impl.RecursiveEnabled()) {
      return Refusal(op, "native_recursive_disabled");
    }
    if (!usable) return Refusal(op, "stale_scope");
    if (!impl.service.config_.evaluate) return Refusal(op, "evaluator_unavailable");
    if (!impl.RefreshLearningCheck(arm, check)) return Refusal(op, "learning_generation_changed");
    Decision decision = impl.service.config_.evaluate(context, scope, check);
    impl.RefreshIdentity();
    lock.lock();
    if (context.Done()) return Refusal(op, "check_timeout");
    if (!impl.AwaitIdentityLocked(lock, context) && context.Done()) return Refusal(op, "check_timeout");
    if (!impl.VerifiedLocked() || !impl.LiveCurrentLocked(arm) || impl.policy_generation != policy ||
        impl.identity_generation != identity) {
      return Refusal(op, "governance_changed");
    }
    if (!scope.IsSkill() && !impl.RecursiveEnabled()) return Refusal(op, "native_recursive_disabled");
    if (!impl.LearningCheckCurrentLocked(arm, check)) return Refusal(op, "learning_generation_changed");
    found = arm.scopes.find(check.scope_handle);
    if (found == arm.scopes.end() || (found->second.expires_at && *found->second.expires_at <= impl.now())) {
      return Refusal(op, "stale_scope");
    }
    if (decision.effect != "allow" && decision.effect != "deny" && decision.effect != "ask") {
      return Refusal(op, "invalid_decision");
    }
    auto id = RandomID(32);
    if (!id) return Refusal(op, "entropy_unavailable");
    decision.decision_id = *id;
    decision.policy_generation = policy;
    decision.identity_generation = identity;
    if (check.stage == "publish" && decision.effect == "allow") {
      if (arm.decisions.size() >= kMaxDecisions) return Refusal(op, "decision_capacity");
      arm.decisions.emplace(*id, DecisionRecord{.check = check, .decision = decision});
    }
    ScopeRecord& record = found->second;
    if (check.stage == "publish" && (record.run == RunState::kIdle || record.run == RunState::kAsked)) {
      if (decision.effect == "ask") record.run = RunState::kAsked;
      if (decision.effect == "allow") record.run = RunState::kAdmitted;
    }
    Response r;
    r.op = op;
    r.decision = decision;
    return r;
  }

  Response FactLocked(ArmState& arm, const Fact& fact, std::optional<std::function<void()>>& emission) {
    const std::string op = "fact";
    const bool valid = ValidFact(fact);
    auto found = arm.scopes.find(fact.scope_handle);
    bool free_after = false;
    if (found != arm.scopes.end() && !found->second.owner.IsSkill() &&
        found->second.identity == impl.identity_generation && valid) {
      ScopeRecord& s = found->second;
      if (fact.action == "admission_published" || fact.action == "resume_committed") {
        s.published = true;
        if (s.run == RunState::kAsked) s.run = RunState::kAdmitted;
      } else if (fact.action == "stop_sealed") {
        s.run = s.run == RunState::kFailedUnsealed ? RunState::kFinished
                : s.run == RunState::kFinished     ? RunState::kFinished
                                                   : RunState::kSealedUnsettled;
      } else if (fact.action == "terminal_settled" && fact.outcome == "failed") {
        s.run = s.run == RunState::kSealedUnsettled ? RunState::kFinished
                : s.run == RunState::kFinished      ? RunState::kFinished
                                                    : RunState::kFailedUnsealed;
      } else if (fact.action == "terminal_settled") {
        s.run = RunState::kFinished;
      }
      free_after = s.published && s.run == RunState::kFinished;
    }
    Response r = FactBodyLocked(arm, fact, valid, emission);
    if (free_after) FreeScopeLocked(arm, fact.scope_handle);
    return r;
  }

  Response FactBodyLocked(ArmState& arm, const Fact& fact, bool valid,
                          std::optional<std::function<void()>>& emission) {
    const std::string op = "fact";
    if (!impl.VerifiedLocked()) return Refusal(op, "governance_changed");
    if (!valid) return Refusal(op, "invalid_fact");
    const auto found = arm.scopes.find(fact.scope_handle);
    if (found == arm.scopes.end() || found->second.identity != impl.identity_generation) {
      return Refusal(op, "stale_scope");
    }
    if (found->second.owner.IsSkill()) return Refusal(op, "invalid_scope");
    const std::string digest = Digest(FactJson(fact));
    const std::string key = fact.scope_handle + "/" + fact.operation_id + "/" + fact.action;
    Response ok;
    ok.op = op;
    if (const auto known = arm.facts.find(key); known != arm.facts.end()) {
      if (known->second == digest) return ok;
      return Refusal(op, "fact_conflict");
    }
    if (arm.facts.size() >= kMaxFacts) return Refusal(op, "fact_capacity");
    Decision decision{.policy_generation = impl.policy_generation, .identity_generation = impl.identity_generation};
    if (fact.action == "admission_published" || fact.action == "resume_committed") {
      const std::string want = fact.action == "admission_published" ? "admit" : "resume";
      const auto d = arm.decisions.find(fact.decision_id);
      if (d == arm.decisions.end() || d->second.check.scope_handle != fact.scope_handle ||
          d->second.check.operation_id != fact.operation_id || d->second.check.action != want ||
          d->second.decision.effect != "allow") {
        return Refusal(op, "fact_decision_mismatch");
      }
      decision = d->second.decision;
      arm.decisions.erase(d);
    }
    arm.facts.emplace(key, digest);
    if (impl.service.config_.emit) {
      emission = [emit = impl.service.config_.emit, scope = found->second.owner, fact, decision,
                  actor = impl.identity_value, identity_scope = impl.identity_scope_value] {
        emit(scope, fact, decision, actor, identity_scope);
      };
    }
    return ok;
  }

  Response WindowPolicy(const ctx::Context& context, const Authenticated& a) {
    const std::string op = "context_window_policy";
    std::function<bool()> reader;
    std::uint64_t policy = 0;
    {
      std::lock_guard lock(impl.mu);
      if (!impl.LiveCurrentLocked(*a.arm) || !a.arm->acked) return Refusal(op, "native_launch_revoked");
      reader = impl.window_policy;
      policy = impl.policy_generation;
    }
    const bool enabled = reader ? reader() : false;
    std::unique_lock lock(impl.mu);
    impl.AwaitIdentityLocked(lock, context);
    if (context.Done()) return Refusal(op, "check_timeout");
    if (!impl.LiveCurrentLocked(*a.arm) || !impl.VerifiedLocked() || impl.policy_generation != policy) {
      return Refusal(op, "governance_changed");
    }
    Response r;
    r.op = op;
    r.window_enabled = enabled;
    return r;
  }

  // --- The watch stream.

  void Watch(const HttpRequest& request, const Authenticated& a, StreamWriter& stream, HttpAnswer& refused,
             bool& served) {
    ArmState& arm = *a.arm;
    auto context = ctx::WithTimeout(ctx::Context::Background(), opt.request_deadline);
    std::unique_lock lock(impl.mu);
    impl.AwaitIdentityLocked(lock, context.context);
    if (!impl.VerifiedLocked() || !impl.LiveCurrentLocked(arm) || !arm.acked || arm.watching) {
      lock.unlock();
      refused = Respond(arm, request.signature, 409, Refusal("watch", "watch_unavailable"));
      return;
    }
    served = true;
    arm.watching = true;
    arm.told_sequence = 0;
    arm.told_policy = impl.policy_generation;
    arm.told_identity = impl.identity_generation;
    arm.heartbeat_due = false;
    std::vector<PendingEvent> batch = {{"snapshot", arm.told_policy, arm.told_identity}};
    lock.unlock();
    std::string cause;
    bool first = true;
    if (!stream.Begin(200, "application/x-ndjson")) cause = "watch_write_failed";
    auto last_tick = Clock::now();
    auto next_tick = last_tick + opt.heartbeat;
    while (cause.empty()) {
      for (const auto& event : batch) {
        std::string line;
        {
          std::lock_guard guard(impl.mu);
          line = EventLineLocked(request, arm, event);
        }
        if (!stream.Chunk(line)) {
          cause = "watch_write_failed";
          break;
        }
      }
      if (!cause.empty()) break;
      batch.clear();
      auto asked = Clock::now();
      lock.lock();
      auto lock_wait = Clock::now() - asked;
      if (first) {
        impl.RearmedLocked(arm);
        first = false;
      }
      // Sliced so a peer that hung up is noticed between ticks.
      while (!arm.wake && !arm.lost && Clock::now() < next_tick) {
        impl.cv.wait_until(lock, std::min(next_tick, Clock::now() + std::chrono::milliseconds(25)));
        if (arm.wake || arm.lost) break;
        lock.unlock();
        const bool gone = stream.PeerGone();
        asked = Clock::now();
        lock.lock();
        lock_wait = Clock::now() - asked;
        if (gone) {
          cause = "watch_closed";
          break;
        }
      }
      if (!cause.empty()) {
        lock.unlock();
        break;
      }
      if (arm.lost) {
        cause = "watch_closed";
        lock.unlock();
        break;
      }
      if (Clock::now() >= next_tick) {
        const auto tick = Clock::now();
        if (tick - last_tick > opt.late_tick) ReportDiagnostic("watch heartbeat tick late", "watch", tick - last_tick);
        last_tick = tick;
        impl.ReportIfSlow("native host lock wait slow", "watch_heartbeat", lock_wait);
        arm.heartbeat_due = true;
        next_tick = tick + opt.heartbeat;
      }
      arm.wake = false;
      batch = impl.UntoldEventsLocked(arm);
      lock.unlock();
    }
    std::lock_guard guard(impl.mu);
    if (impl.LiveCurrentLocked(arm)) impl.LoseCurrentArmLocked(cause);
  }

  std::string EventLineLocked(const HttpRequest& request, ArmState& arm, const PendingEvent& event) {
    Json e = Json::object();
    e["version"] = 1;
    e["sequence"] = ++arm.told_sequence;
    e["kind"] = event.kind;
    e["policyGeneration"] = event.policy;
    e["identityGeneration"] = event.identity;
    if (const auto learning = impl.LearningSnapshotLocked(arm)) {
      Json state = Json::object();
      state["version"] = learning->version;
      state["generation"] = learning->generation;
      state["enabled"] = learning->enabled;
      if (!learning->policy_digest.empty()) state["policyDigest"] = learning->policy_digest;
      if (!learning->reason.empty()) state["reason"] = learning->reason;
      e["swarmLearning"] = state;
    }
    const std::string body = *canonjson::Encode(e);
    Json envelope = Json::object();
    envelope["body"] = body;
    envelope["signature"] =
        Sign(arm.key, EventFrame(arm.launch_id, arm.listener_id, request.signature, arm.told_sequence, body));
    return *canonjson::Encode(envelope) + "\n";
  }
};

// ===== The endpoint.

std::optional<Service::HttpAnswer> Service::Precheck(const HttpRequest& request) const {
  const auto plain = [](int status, std::string_view text) {
    return HttpAnswer{.status = status, .content_type = "text/plain; charset=utf-8", .body = std::string(text) + "\n",
                      .signature = ""};
  };
  if (!Enabled()) return plain(404, kNotFound);
  if (request.method != "POST" || (request.target != kRecursivePath && request.target != kSessionImportPath)) {
    // The exact target also refuses a query string and any percent-escape.
    return plain(400, "invalid_native_request");
  }
  if (request.has_origin && !request.origin.empty()) return plain(400, "invalid_native_request");
  if (request.peer_host != "127.0.0.1") return plain(403, "native_loopback_required");
  return std::nullopt;
}

std::optional<Service::HttpAnswer> Service::Serve(const HttpRequest& request, const std::string& body,
                                                  StreamWriter& stream) {
  const auto plain = [](int status, std::string_view text) {
    return HttpAnswer{.status = status, .content_type = "text/plain; charset=utf-8", .body = std::string(text) + "\n",
                      .signature = ""};
  };
  if (auto refused = Precheck(request)) return refused;
  const auto sequence = request.has_sequence ? CanonicalSequence(request.sequence) : std::nullopt;
  if (!sequence) return plain(401, "native_auth_failed");
  Ops ops{.impl = *impl_, .opt = config_.options};
  std::optional<Authenticated> auth;
  {
    std::lock_guard lock(impl_->mu);
    auth = ops.AuthenticateLocked(request, *sequence, request.target, body);
  }
  if (!auth) return plain(401, "native_auth_failed");
  if (request.target == kSessionImportPath) return ops.DispatchImport(request, *auth, body);
  Request req;
  const auto decoded = DecodeRequest(body, req);
  if (!decoded || !ValidRequest(req)) {
    return ops.Respond(*auth->arm, request.signature, 400, Refusal(req.op, "invalid_native_request"));
  }
  Response refusal;
  if (const int status = ops.RefuseOffChannel(*auth, req.op, refusal); status != 0) {
    return ops.Respond(*auth->arm, request.signature, status, refusal);
  }
  if (req.op == "watch") {
    HttpAnswer refused;
    bool served = false;
    ops.Watch(request, *auth, stream, refused, served);
    if (served) return std::nullopt;
    return refused;
  }
  if (impl_->pending.fetch_add(1) >= config_.options.pending_slots) {
    impl_->pending.fetch_sub(1);
    return ops.Respond(*auth->arm, request.signature, 429, Refusal(req.op, "native_pending_limit"));
  }
  if (req.op == "interruption") {
    auto [status, response] = ops.ObserveInterruption(*auth, *req.interruption);
    impl_->pending.fetch_sub(1);
    return ops.Respond(*auth->arm, request.signature, status, response);
  }
  if (req.op == "negotiate" || req.op == "rearm") {
    auto [status, response] = ops.ExchangeLineage(*auth, req);
    impl_->pending.fetch_sub(1);
    return ops.Respond(*auth->arm, request.signature, status, response);
  }
  // The dispatch runs on its own task so the answer can give up at the
  // deadline; the task keeps its slot until it really ends.
  struct Outcome {
    bool done = false;
    Response response;
  };
  auto outcome = std::make_shared<Outcome>();
  auto deadline = ctx::WithTimeout(ctx::Context::Background(), config_.options.request_deadline);
  Impl* impl = impl_.get();
  const bool started = impl->tasks.Go("nativehost dispatch", [impl, ops, outcome, deadline, auth = *auth, req]() mutable {
    Response response = ops.Dispatch(deadline.context, auth, req, [&](const Response& settled) {
      outcome->response = settled;
      outcome->done = true;
    });
    std::lock_guard lock(impl->mu);
    outcome->response = std::move(response);
    outcome->done = true;
    impl->pending.fetch_sub(1);
    impl->cv.notify_all();
  });
  if (!started) {
    impl->pending.fetch_sub(1);
    return ops.Respond(*auth->arm, request.signature, 409, Refusal(req.op, "native_launch_revoked"));
  }
  std::unique_lock lock(impl->mu);
  const auto lost = [&] {
    if (auth->kind == Credential::kPending) return auth->lineage->done;
    return auth->arm->lost;
  };
  while (!outcome->done && !lost() && !deadline.context.Done()) {
    impl->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (outcome->done) {
    Response response = outcome->response;
    lock.unlock();
    return ops.Respond(*auth->arm, request.signature, 200, response);
  }
  const bool was_lost = lost();
  lock.unlock();
  if (was_lost) return ops.Respond(*auth->arm, request.signature, 409, Refusal(req.op, "native_launch_revoked"));
  return ops.Respond(*auth->arm, request.signature, 504, Refusal(req.op, "check_timeout"));
}

// ===== Launch.

const Bootstrap& Launch::bootstrap() const { return state_->bootstrap; }

Result<void> Launch::WaitReady(const ctx::Context& context) const {
  auto& impl = *service_->impl_;
  std::unique_lock lock(impl.mu);
  const auto ended = [&]() -> Result<void> {
    return Fail(state_->end_cause == "native_skill_load_unavailable" ? state_->end_cause : "native_launch_revoked");
  };
  while (!state_->ready && !state_->done) {
    if (context.Done()) return Fail(*context.Err());
    impl.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (state_->done) return ended();
  while (state_->skill_required && !state_->skill_ready && !state_->done) {
    if (context.Done()) return Fail(errors::WrapText("native_skill_load_unavailable", *context.Err()));
    impl.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (state_->done) return ended();
  return {};
}

bool Launch::WaitDone(std::chrono::milliseconds timeout) const {
  auto& impl = *service_->impl_;
  std::unique_lock lock(impl.mu);
  return impl.cv.wait_for(lock, timeout, [&] { return state_->done; });
}

bool Launch::WaitContacted(std::chrono::milliseconds timeout) const {
  auto& impl = *service_->impl_;
  std::unique_lock lock(impl.mu);
  return impl.cv.wait_for(lock, timeout, [&] { return state_->contacted; });
}

bool Launch::WaitRearmed(std::chrono::milliseconds timeout) const {
  auto& impl = *service_->impl_;
  std::unique_lock lock(impl.mu);
  if (!impl.cv.wait_for(lock, timeout, [&] { return state_->notify; })) return false;
  state_->notify = false;
  return true;
}

bool Launch::Authenticated() const {
  std::lock_guard lock(service_->impl_->mu);
  return !state_->done && state_->ready && (!state_->skill_required || state_->skill_ready);
}

void Launch::Revoke() const {
  auto& impl = *service_->impl_;
  std::lock_guard lock(impl.mu);
  if (impl.launch == state_) impl.EndLineageLocked("revoked");
}

std::string Launch::EndCause() const {
  std::lock_guard lock(service_->impl_->mu);
  return state_->done ? state_->end_cause : "";
}

std::string Launch::LastLossCause() const {
  std::lock_guard lock(service_->impl_->mu);
  return state_->done ? state_->last_loss : "";
}

bool Launch::EndedForGovernance() const {
  std::lock_guard lock(service_->impl_->mu);
  return state_->done && state_->end_cause == "governance_arrived";
}

std::vector<ArmLoss> Launch::TakeRearms() const {
  std::lock_guard lock(service_->impl_->mu);
  return std::exchange(state_->reports, {});
}

// ===== Service.

Service::Service(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>(*this)) {
  impl_->window_policy = config_.window_policy;
  impl_->identity_provider = config_.identity;
  impl_->identity_scope_provider = config_.identity_scope;
}

Service::~Service() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->launch && impl_->launch->stop_window) std::exchange(impl_->launch->stop_window, nullptr)();
  }
  impl_->tasks.Close();
}

bool Service::RecursiveGovernanceEnabled() const { return impl_->RecursiveEnabled(); }
bool Service::Enabled() const { return RecursiveGovernanceEnabled() || ImportTransportEnabled(); }

void Service::SetSessionImportPort(std::shared_ptr<SessionImportPort> port) {
  std::lock_guard lock(impl_->mu);
  impl_->session_import = std::move(port);
  ++impl_->session_import_serial;
}

bool Service::ImportTransportEnabled() const {
  std::shared_ptr<SessionImportPort> port;
  {
    std::lock_guard lock(impl_->mu);
    port = impl_->session_import;
  }
  return port && port->Enabled();
}

Result<std::optional<Launch>> Service::BeginLaunch(std::string_view agent_dir, std::uint64_t generation) {
  if (!Enabled()) return std::optional<Launch>();
  if (!std::filesystem::path(agent_dir).is_absolute()) return Fail("native_agent_dir_not_absolute");
  std::string launch_id = TRY(RandomID(16));
  SecretBytes root_key = TRY(SecretBytes::Random(32));
  const bool recursive = RecursiveGovernanceEnabled();
  impl_->RefreshIdentity();
  auto& impl = *impl_;
  std::lock_guard lock(impl.mu);
  if (impl.endpoint.empty()) return Fail("native_host_not_listening");
  if (!impl.VerifiedLocked()) return Fail("governance_changed");
  impl.EndLineageLocked("superseded");
  auto l = std::make_shared<LineageState>();
  l->bootstrap.launch_id = launch_id;
  l->bootstrap.listener_id = impl.listener_id;
  l->bootstrap.agent_dir = std::string(agent_dir);
  l->bootstrap.generation = generation;
  l->bootstrap.endpoint = impl.endpoint;
  l->bootstrap.secret = root_key;
  l->bootstrap.recursive_enabled = recursive;
  l->skill_required = (config_.require_skill_load || impl.require_skill_load) && recursive;
  auto root = std::make_shared<ArmState>();
  root->lineage = l.get();
  root->launch_id = launch_id;
  root->listener_id = impl.listener_id;
  root->key = std::move(root_key);
  root->deadline = impl.now() + config_.options.root_ack_deadline;
  l->root = root;
  l->arm = root;
  impl.launch = l;
  if (impl.lineage_activity) l->end_activity = impl.lineage_activity("Zolt native host heartbeat");
  impl.cv.notify_all();
  return std::optional<Launch>(Launch(this, l));
}

void Service::Revoke() {
  std::lock_guard lock(impl_->mu);
  impl_->EndLineageLocked("revoked");
}

void Service::RevokeRecursive() {
  if (!ImportTransportEnabled()) {
    Revoke();
    return;
  }
  std::lock_guard lock(impl_->mu);
  const auto& l = impl_->launch;
  if (!l || l->done || !l->arm) return;
  l->arm->scopes.clear();
  l->arm->decisions.clear();
  l->arm->facts.clear();
}

void Service::EndRecursiveOffLaunch() {
  std::lock_guard lock(impl_->mu);
  const auto& l = impl_->launch;
  if (l && l->bootstrap.recursive_enabled.has_value() && !*l->bootstrap.recursive_enabled) {
    impl_->EndLineageLocked("governance_arrived");
  }
}

Result<void> Service::SetListener(std::string_view url) {
  const auto invalid = [] { return Fail("invalid_native_audience"); };
  if (!url.starts_with("http://")) return invalid();
  const std::string_view host_port = url.substr(7);
  if (host_port.find_first_of("/?#@") != std::string_view::npos) return invalid();
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos || host_port.substr(0, colon) != "127.0.0.1") return invalid();
  const auto port = CanonicalSequence(host_port.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return invalid();
  std::string listener_id = TRY(RandomID(16));
  auto& impl = *impl_;
  std::lock_guard lock(impl.mu);
  const std::string endpoint = std::string(url) + std::string(kRecursivePath);
  if (impl.launch && !impl.launch->done && impl.launch->capable && impl.launch->bootstrap.endpoint != endpoint) {
    impl.EndLineageLocked("listener_moved");
  }
  impl.LoseCurrentArmLocked("listener_replaced");
  impl.listener_id = std::move(listener_id);
  impl.endpoint = endpoint;
  return {};
}

void Service::CloseListener() {
  std::lock_guard lock(impl_->mu);
  impl_->LoseCurrentArmLocked("listener_closed");
  impl_->endpoint.clear();
}

void Service::SetContextWindowPolicyReader(std::function<bool()> reader) {
  std::lock_guard lock(impl_->mu);
  impl_->window_policy = std::move(reader);
}

void Service::PolicyChanged() {
  std::lock_guard lock(impl_->mu);
  impl_->LogGenerationChange("policy", impl_->policy_generation, 0);
  ++impl_->policy_generation;
  impl_->NudgeWatchLocked();
}

void Service::IdentityChanged() { impl_->RefreshIdentity(); }

void Service::RequireSkillLoadProtocol() {
  std::lock_guard lock(impl_->mu);
  impl_->require_skill_load = true;
}

void Service::SetLearningSource(std::shared_ptr<LearningSource> source) {
  if (source) source->Snapshot();
  std::lock_guard lock(impl_->mu);
  impl_->learning = std::move(source);
}

void Service::LearningChanged() {
  std::shared_ptr<LearningSource> source;
  {
    std::lock_guard lock(impl_->mu);
    source = impl_->learning;
  }
  if (!source) return;
  source->Changed();
  std::lock_guard lock(impl_->mu);
  if (impl_->launch && !impl_->launch->done && impl_->launch->arm->watching) {
    // The next event (a heartbeat when nothing else changed) carries the state.
    impl_->launch->arm->heartbeat_due = true;
    impl_->launch->arm->wake = true;
    impl_->cv.notify_all();
  }
}

void Service::SetLineageActivity(ActivityHold hold) {
  std::lock_guard lock(impl_->mu);
  impl_->lineage_activity = std::move(hold);
}

void Service::SetIdentityCommit(IdentityCommit commit) {
  std::lock_guard lock(impl_->mu);
  impl_->identity_commit = std::move(commit);
  ++impl_->identity_request;
}

void Service::SetIdentityScopeProvider(std::function<std::string()> provider) {
  std::lock_guard lock(impl_->mu);
  impl_->identity_scope_provider = std::move(provider);
  ++impl_->identity_request;
}

std::pair<std::string, bool> Service::VerifiedIdentityScope() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->identity_scope_value, impl_->VerifiedLocked() && impl_->workspace_verified};
}

IdentitySnapshot Service::CurrentIdentity() {
  auto& impl = *impl_;
  impl.RefreshIdentity();
  std::unique_lock lock(impl.mu);
  const bool verified = impl.AwaitIdentityLocked(lock, ctx::Context::Background());
  IdentitySnapshot snapshot{.actor_id = impl.identity_value,
                            .organization_id = impl.identity_scope_value,
                            .generation = impl.identity_generation,
                            .verified = verified};
  snapshot.publish = [&impl, verified, generation = snapshot.generation, actor = snapshot.actor_id,
                      scope = snapshot.organization_id, lineage = impl.launch, listener_id = impl.listener_id,
                      endpoint = impl.endpoint](const PublishStep& step) -> Result<void> {
    std::lock_guard guard(impl.mu);
    const bool unchanged = step && verified && impl.VerifiedLocked() && impl.identity_generation == generation &&
                           impl.identity_value == actor && impl.identity_scope_value == scope &&
                           impl.launch == lineage && impl.listener_id == listener_id &&
                           impl.endpoint == endpoint && !(lineage && lineage->done);
    if (!unchanged) return Fail(workspaceauthority::ErrOwnerChanged);
    return step();
  };
  return snapshot;
}

IdentitySnapshot CurrentIdentity(Service* service) { return service ? service->CurrentIdentity() : IdentitySnapshot{}; }

std::uint64_t Service::PolicyGeneration() const {
  std::lock_guard lock(impl_->mu);
  return impl_->policy_generation;
}

std::uint64_t Service::IdentityGeneration() const {
  std::lock_guard lock(impl_->mu);
  return impl_->identity_generation;
}

}  // namespace zolt::nativehost
