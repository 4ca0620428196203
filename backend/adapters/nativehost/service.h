#pragma once
// The native governance host: the desktop side of the signed callback channel
// of the engine. For each governed spawn the supervisor asks BeginLaunch for a
// Launch whose Bootstrap (with a fresh root key) goes to the engine's standard
// input; the engine then calls the host's loopback listener with signed
// requests to acknowledge its arm, negotiate protocols, re-arm lost arms, bind
// scopes, ask for decisions, report facts and watch policy and identity
// generations.
//
// Locking: one service lock guards all host state (lineages, arms, tables,
// generations). It is never held across a network write, the evaluator, the
// context-window reader or the identity providers. The supervisor may hold its
// own lock while it calls BeginLaunch, Enabled or Revoke; the host never calls
// into the supervisor.
//
// Thread-safety: every public member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/adapters/nativehost/frames/frames.h"
#include "backend/adapters/nativehost/learning.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::nativehost {

using Clock = std::chrono::steady_clock;

// Every duration and bound of the host. Tests shorten the durations.
struct Options {
  std::chrono::milliseconds request_deadline{2000};     // Body read, answer write, dispatch.
  std::chrono::milliseconds heartbeat{1000};            // Idle watch stream tick.
  std::chrono::milliseconds identity_wait{1000};        // Bound of one wait for an identity read.
  std::chrono::milliseconds loss_window{90'000};        // Re-arm after a loss, else the lineage ends.
  std::chrono::milliseconds rearm_window{600'000};      // Span over which re-arms are counted.
  std::size_t rearm_limit = 6;                          // Re-arms committed in that span.
  std::chrono::milliseconds root_ack_deadline{30'000};  // Root arm acknowledgement after BeginLaunch.
  std::chrono::milliseconds contact_ack_deadline{5000}; // ...after the first contact.
  std::chrono::milliseconds offer_deadline{5000};       // Acknowledgement of a re-arm offer.
  std::chrono::milliseconds skill_scope_lifetime{30 * 60'000};
  std::chrono::milliseconds interruption_retention{90'000};  // Evidence of a lost arm's recursive scopes.
  std::chrono::milliseconds import_deadline{2000};            // A session import request...
  std::chrono::milliseconds import_confirm_deadline{60'000};  // ...and a workspace confirmation.
  std::size_t pending_slots = 64;
  std::chrono::milliseconds slow_section{500};          // Identity work or a lock wait longer is reported.
  std::chrono::milliseconds late_tick{2000};            // A watch tick later than this is reported.
};

// A step run under the service lock; it must not call back into the service.
using PublishStep = std::function<Result<void>()>;
// Runs a publish step only while the identity read that produced it is still
// the latest requested one; otherwise "workspace_owner_changed".
using IdentityCommitGuard = std::function<Result<void>(const PublishStep&)>;
// Brings the workspace in line with a new identity scope, publishing through the guard.
using IdentityCommit = std::function<Result<void>(const std::string& scope, const IdentityCommitGuard& guard)>;
// Holds process activity for a reason; returns the release.
using ActivityHold = std::function<std::function<void()>(std::string_view reason)>;

// The identity taken at one moment. `publish` runs a step only while nothing
// of it (identity, lineage, listener) has changed since; otherwise it fails
// with the workspace authority's "workspace_owner_changed". `publish` must not
// outlive the service that took the snapshot.
struct IdentitySnapshot {
  std::string actor_id{}, organization_id{};
  std::uint64_t generation = 0;
  bool verified = false;
  std::function<Result<void>(const PublishStep&)> publish{};
};

// Queues one diagnostic line for the host's logger; never blocks, and drops the
// line when the queue is full.
void ReportDiagnostic(std::string_view event, std::string_view site, std::chrono::nanoseconds elapsed);

// Payloads of the engine's requests.
struct Scope {
  std::string session_id{}, surface{}, workspace{}, turn_id{}, fanout_id{}, mission_id{}, instruction_id{};
  std::uint64_t posture_generation = 0;
  bool IsSkill() const { return fanout_id.empty() && mission_id.empty(); }
};
struct LearningVersion {
  std::int64_t version = 0;
  std::uint64_t generation = 0;
  std::string policy_digest;
};
struct Target {
  std::string model{}, tool{}, path{}, mcp_server{};
  std::optional<LearningVersion> learning{};
};
struct Check {
  std::string scope_handle{}, operation_id{}, action{}, stage{}, request_digest{};
  std::uint64_t posture_generation = 0;
  Target target;
};
struct Counts {
  std::uint32_t completed = 0, failed = 0, cancelled = 0;
  std::optional<std::uint32_t> blocked;
};
struct Fact {
  std::string scope_handle{}, operation_id{}, decision_id{}, action{}, outcome{};
  Counts counts;
  std::string error_code;
};
struct Decision {
  std::string effect{}, reason{}, key{}, source{}, decision_id{};
  std::uint64_t policy_generation = 0, identity_generation = 0;
};

using Evaluator = std::function<Decision(const ctx::Context&, const Scope&, const Check&)>;
using FactEmitter = std::function<void(const Scope&, const Fact&, const Decision&, const std::string& actor,
                                       const std::string& identity_scope)>;

// One loss of an arm, as reported to the supervisor.
struct ArmLoss {
  std::uint64_t arm = 0;
  std::string cause;
  std::string kernel_cause;
  bool interrupted_work = false;
  bool evidence_verified = false;
};

class Service;
class SessionImportPort;
struct ArmState;
struct LineageState;

// One engine spawn's lineage, as the supervisor sees it.
class Launch {
 public:
  const Bootstrap& bootstrap() const;
  // Until the root arm is acknowledged (and the skill-load protocol agreed when
  // required), the lineage ends, or `context` ends.
  Result<void> WaitReady(const ctx::Context& context) const;
  // Whether the lineage ended, waiting at most `timeout`.
  bool WaitDone(std::chrono::milliseconds timeout) const;
  bool WaitContacted(std::chrono::milliseconds timeout) const;
  // Whether a re-arm report is ready, waiting at most `timeout`; consumes the wake.
  bool WaitRearmed(std::chrono::milliseconds timeout) const;
  bool Authenticated() const;
  void Revoke() const;
  std::string EndCause() const;
  std::string LastLossCause() const;
  // Whether the lineage ended because recursive governance arrived
  // ("governance_arrived"): an end the supervisor does not journal as a loss.
  bool EndedForGovernance() const;
  std::vector<ArmLoss> TakeRearms() const;
  // The same lineage.
  bool operator==(const Launch& other) const { return state_ == other.state_; }

 private:
  friend class Service;
  Launch(Service* service, std::shared_ptr<LineageState> state) : service_(service), state_(std::move(state)) {}
  Service* service_;
  std::shared_ptr<LineageState> state_;
};

// What the engine supervisor holds: the source of one Launch per governed
// spawn. The supervisor may call these with its own lock held; an authority
// never calls back into the supervisor.
class Authority {
 public:
  virtual ~Authority() = default;
  // No launch and no error: governance changed under the caller.
  virtual Result<std::optional<Launch>> BeginLaunch(std::string_view agent_dir, std::uint64_t generation) = 0;
  // Whether spawns are governed now.
  virtual bool Enabled() const = 0;
  // Ends the current launch.
  virtual void Revoke() = 0;
  // Whether the authority tells recursive governance apart from session
  // import alone; only then is RecursiveGovernanceEnabled asked.
  virtual bool OffersRecursiveGovernance() const { return false; }
  virtual bool RecursiveGovernanceEnabled() const { return true; }
};

class Service : public Authority {
 public:
  struct Config {
    Options options{};
    std::function<bool()> enabled{};          // Recursive governance on; absent: off.
    std::function<std::string()> identity{};  // Actor identity provider.
    std::function<std::string()> identity_scope{};
    Evaluator evaluate{};
    FactEmitter emit{};
    std::function<bool()> window_policy{};
    bool require_skill_load = false;
    // Replaces the random ids of a re-arm offer (launch id, desktop nonce).
    std::function<Result<std::pair<std::string, std::string>>()> offer_ids{};
  };

  explicit Service(Config config);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- For the supervisor.
  Result<std::optional<Launch>> BeginLaunch(std::string_view agent_dir, std::uint64_t generation) override;
  bool Enabled() const override;
  bool OffersRecursiveGovernance() const override { return true; }
  bool RecursiveGovernanceEnabled() const override;
  void Revoke() override;
  // Recursive governance switched off: without session import the launch
  // ends ("revoked"); with it, the launch, its keys and its import bindings
  // stay and only every scope, decision and fact of its current arm goes.
  void RevokeRecursive();
  // Recursive governance switched on: a launch begun without it ends with
  // "governance_arrived", so the supervisor restarts its engine governed.
  void EndRecursiveOffLaunch();

  // --- For the listener's owner.
  Result<void> SetListener(std::string_view url);
  void CloseListener();
  void SetContextWindowPolicyReader(std::function<bool()> reader);
  // Lineages begun afterwards hold activity while they live.
  void SetLineageActivity(ActivityHold hold);

  // --- Identity. Installing a callback invalidates the current verification
  // until the next read completes.
  void SetIdentityCommit(IdentityCommit commit);
  void SetIdentityScopeProvider(std::function<std::string()> provider);
  // The taken scope, and whether it is verified-current and committed to the workspace.
  std::pair<std::string, bool> VerifiedIdentityScope() const;
  // Reads the identity now and waits (bounded) for it.
  IdentitySnapshot CurrentIdentity();

  // --- Session import.
  // Installs the port (none: import off); requests and answers begun under an
  // earlier port are no longer current.
  void SetSessionImportPort(std::shared_ptr<SessionImportPort> port);
  // Whether a port is installed and enabled now.
  bool ImportTransportEnabled() const;

  // --- Skill load and swarm learning.
  // Launches begun afterwards under recursive governance count as ready only
  // once the engine's negotiation offers "skill-load/v1".
  void RequireSkillLoadProtocol();
  // Publishes the source's state (unforced) and governs learning checks by it.
  void SetLearningSource(std::shared_ptr<LearningSource> source);
  // The learning policy may have changed: publishes a new generation and
  // tells the watching engine.
  void LearningChanged();

  // --- Generations.
  void PolicyChanged();
  void IdentityChanged();
  std::uint64_t PolicyGeneration() const;
  std::uint64_t IdentityGeneration() const;

  // --- The HTTP side: one request on a connection (see listener.h).
  struct HttpRequest {
    std::string method{}, target{}, host{}, origin{}, peer_host{};
    bool has_origin = false;
    std::string sequence{}, signature{}, launch{}, listener{};
    bool has_sequence = false;
  };
  // What the handler writes back. A stream keeps writing through `stream`.
  struct HttpAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string signature;  // Empty: unsigned.
  };
  class StreamWriter {
   public:
    virtual ~StreamWriter() = default;
    // Sends the status and headers of a chunked stream.
    virtual bool Begin(int status, std::string_view content_type) = 0;
    // Sends one chunk and flushes it, under the write deadline.
    virtual bool Chunk(std::string_view data) = 0;
    // Whether the peer has gone (closed its end).
    virtual bool PeerGone() = 0;
  };
  // Checks that need no body (steps before the body is read); nullopt: go on.
  std::optional<HttpAnswer> Precheck(const HttpRequest& request) const;
  // Serves an authenticated-or-not request whose body was read. Returns the
  // answer, or nullopt when it served a watch stream through `stream`.
  std::optional<HttpAnswer> Serve(const HttpRequest& request, const std::string& body, StreamWriter& stream);

  const Options& options() const { return config_.options; }

 private:
  friend class Launch;
  struct Impl;
  struct Ops;
  Config config_;
  std::unique_ptr<Impl> impl_;
};

// All fields empty for no service.
IdentitySnapshot CurrentIdentity(Service* service);

// Plain-text refusal texts of the endpoint.
inline constexpr std::string_view kNotFound = "404 page not found";

}  // namespace zolt::nativehost
