#pragma once
// The engine supervisor as the sidecar module's services and its bound page
// objects see it: the `Supervisor` port with flat records whose texts arrive
// already redacted of secrets, the endpoint record the page and the clients
// use, and the process-wide slots through which code that does not hold the
// supervisor's own types reaches the one adapter over it (set once at
// program start, before any module is built).
//
// Thread-safety: the records are plain values; a port may be called from any
// thread; the slots are written once at start and only read afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/egress/diag/diag.h"
#include "backend/adapters/sidecar/status.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::service {

// The kinds of Status::kind.
inline constexpr std::string_view kKindIdle = "idle";
inline constexpr std::string_view kKindStarting = "starting";
inline constexpr std::string_view kKindRunning = "running";
inline constexpr std::string_view kKindRunningAdopted = "running_adopted";
inline constexpr std::string_view kKindBootShell = "boot_shell";
inline constexpr std::string_view kKindUnresponsive = "unresponsive";
inline constexpr std::string_view kKindBackoff = "backoff";
inline constexpr std::string_view kKindGaveUp = "gave_up";
inline constexpr std::string_view kKindIncompatible = "incompatible";
inline constexpr std::string_view kKindBinaryMissing = "binary_missing";

struct Failure {
  std::string code{};
  std::string detail{};
  std::string endpoint{};
  std::string timeout{};
  std::string diagnostic{};
  std::string listen_note{};
  std::string log_tail{};
};

// The supervisor's status, flattened. Which fields a kind carries is the
// adapter's table; the others stay zero.
struct Status {
  std::string kind{};
  int pid = 0;
  std::chrono::system_clock::time_point since{};
  int attempts = 0;
  std::string reason{};
  std::string cause{};
  std::optional<int> exit_code{};
  bool self_heal = false;
  Failure failure{};

  // The kind is "running" or "running_adopted".
  bool Serving() const;
};

// Where the engine listens and how to reach it; the page gets it unchanged.
// `token`: a value, "" when the engine runs without authentication, or
// absent (null) when one is expected but none can be given.
struct Endpoint {
  std::string http_base{};
  std::string ws_url{};
  std::optional<std::string> token{};
  std::string cache_scope{};  // Left out of the JSON when empty.
};
// {"http_base","ws_url","token"[,"cache_scope"]}
void to_json(nlohmann::json& out, const Endpoint& endpoint);

struct SelfHeal {
  std::int64_t at_ms = 0;  // Unix milliseconds.
  std::string kind{};
  std::string file{};
  std::string original{};
};

struct Info {
  std::string endpoint{};
  bool port_redirected = false;
  bool auth_off = false;
  bool heartbeat_degraded = false;
  bool safe_boot = false;
  std::string last_probe_diagnostic{};
  std::optional<SelfHeal> last_self_heal{};
};

struct Instance {
  std::string agent_dir{};
  std::string endpoint{};
  int pid = 0;
  std::int64_t started_at = 0;  // Unix seconds.
  std::string version{};
  bool owned_by_this_app = false;
};

struct Event {
  std::chrono::system_clock::time_point at{};
  std::string kind{};
  std::string detail{};
};

struct Readiness {
  bool ok = false;
  std::string endpoint{};
  std::string diagnostic{};
  std::string crate_name{};
  int status_code = 0;
};

struct Collision {
  int pid = 0;
  std::string exe_path{};
};

// Whether egress routing is active and whether its gateway is degraded.
struct EgressGateway {
  bool policy_active = false;
  bool degraded = false;
};

// The engine supervisor behind the module's services and the page.
class Supervisor {
 public:
  virtual ~Supervisor() = default;

  virtual std::filesystem::path AgentDir() const = 0;
  virtual Result<std::string> BinaryVersion(const ctx::Context& context) = 0;
  virtual std::uint64_t BootEpoch() const = 0;
  virtual void ClearSafeBoot() = 0;
  virtual std::optional<service::Collision> Collision() const = 0;
  // Waits up to about 8 s for the supervisor's first decision; the token is
  // null unless the engine serves.
  virtual service::Endpoint Endpoint() const = 0;
  virtual std::vector<Event> Events() const = 0;
  virtual EgressGateway EgressStatus() const = 0;
  // The egress gateway restart (the engine restarts with it).
  virtual Result<void> RestartEgressGateway() = 0;
  // The recent egress decisions kept in the agent home.
  virtual sidecar::egress::EgressDiagReport RecentEgressDecisions() const = 0;
  // The governed settings whose value changed since the running engine was
  // spawned.
  virtual std::vector<std::string> GovernedRestartPending() const = 0;
  virtual service::Info Info() const = 0;
  virtual std::vector<Instance> Instances() const = 0;
  virtual Readiness ProbeReadiness() const = 0;
  // The endpoint URL as bound: no trimming, no default.
  virtual std::string RawEndpoint() const = 0;
  virtual void ResolveCollision() = 0;
  virtual Result<void> Restart() = 0;
  virtual bool SafeBootActive() const = 0;
  virtual bool Serving() const = 0;
  virtual service::Status Status() const = 0;
  virtual bool WaitRunning(std::chrono::nanoseconds timeout) const = 0;
};

// The WebSocket form of an HTTP base URL: scheme "wss" for "https", "ws"
// otherwise, written back canonically; a text that does not parse has its
// first "http" replaced by "ws".
std::string HTTPToWS(std::string_view http_base);

// The three conversions of the one adapter over the engine supervisor, for
// code that must not hold the supervisor's own types. A null supervisor (or
// status) stands for an absent value or one of another type.
struct SupervisorAdapters {
  // The port around `supervisor`; null for a null supervisor.
  std::function<std::shared_ptr<Supervisor>(sidecar::Supervisor* supervisor)> port;
  // The flat form of the supervisor's status value; its kind is empty when
  // the value is absent.
  std::function<service::Status(const sidecar::SidecarStatus* status)> status;
  // The endpoint of `supervisor` with its token even while it does not serve.
  std::function<service::Endpoint(const sidecar::Supervisor* supervisor)> endpoint;
};

// Set once at program start; unset slots make callers fall back to their
// own defaults (no port, an empty status, an empty endpoint).
void RegisterSupervisorAdapters(SupervisorAdapters adapters);
const SupervisorAdapters& RegisteredSupervisorAdapters();

}  // namespace zolt::sidecar::service
