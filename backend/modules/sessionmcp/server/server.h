#pragma once
// The session MCP server: the program's loopback endpoint through which the
// engine calls the desktop's tools over MCP. One listener on 127.0.0.1
// serves seven JSON-RPC profiles and the account-connectors route, each
// behind a path ending in a random 128-bit token, plus the native host's
// routes. Tokens, the caller identity secret and the address are drawn by
// the first Start and kept for the life of the object, so a listener that
// falls comes back with identical URLs.
//
//   server::SessionMcpServer mcp({.caller_identity_sink = sink, .policy = &policy, .agent_dir = home});
//   auto url = mcp.Start(ctx::Context::Background());   // before the engine spawns
//   ...
//   mcp.Shutdown(deadline);                              // final; Start refuses afterwards
//
// The profile URLs carry the credential of unsigned calls: they and the
// caller secret never reach a log line.
//
// Thread-safety: any thread. `mu_` guards the serving state and is held for
// the whole of Start; network closes and calls into the sink happen outside it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/sessionmcp/sessionmcp.h"
#include "backend/modules/sessionmcp/gates/gates.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::managedsettings {
class ManagedSettings;
}
namespace zolt::nativehost {
class Service;
}
namespace zolt::mcphttp {
class Server;
}

namespace zolt::sessionmcp::productbridge {
class Gate;
class Confirmations;
}

namespace zolt::sessionmcp::envelope {
class IdentityVerifier;
class ContextVerifier;
}

namespace zolt::sessionmcp::server {

// "session-mcp: stopped by app shutdown: context canceled"; matches
// ctx::ErrCanceled. One error for the life of the process (test with errors::Is).
const Error& ErrSessionMcpStopped();

// The supervisor's caller-identity sink: the secret, the audience, the
// allowlist of profile URLs and the optional context field names for the
// engine's next spawn; all empty clears them.
using CallerIdentitySink = std::function<void(std::string_view secret, std::string_view audience,
                                              const std::vector<std::string>& allowlist,
                                              const std::vector<std::string>& context_fields)>;

// One item of a "tools/list" answer. `input_schema` is a JSON object's text.
struct ToolDescriptor {
  std::string name{};
  std::string description{};
  std::string input_schema = R"({"type":"object"})";
  std::string title{};
  bool read_only = false;
  bool destructive = false;
  bool open_world = false;
};

// A tool family's handler: the result text, or an error whose text the model reads.
using ToolHandler = std::function<Result<std::string>(const ctx::Context& call, std::string_view arguments)>;

// The answer of a profile that handles every tool call itself: a tool result,
// or, when `rpc_code` is not 0, a JSON-RPC error.
struct ToolAnswer {
  std::string text{};
  bool is_error = false;
  int rpc_code = 0;
  std::string rpc_message{};
};
using ProfileCall = std::function<ToolAnswer(const ctx::Context& call, std::string_view name, std::string_view arguments)>;

// A route on this listener that hands each JSON-RPC request on as it came.
// At every Start, `mount` gets the listener's base URL ("http://<addr>") and
// answers the path to serve, or nothing to leave the route out. `relay` gets
// the bytes of each well-formed request that carries an id.
struct RelayAnswer {
  std::string raw{};    // The answer as it came; empty with rpc_code 0: nothing to answer (202).
  int rpc_code = 0;     // Not 0: a JSON-RPC error under the request's id.
  std::string rpc_message{};
};
struct RelayRoute {
  std::function<std::string(std::string_view base)> mount{};
  std::function<RelayAnswer(std::string_view message)> relay{};
};

// How long the engine may take to apply a managed OfficeCLI registration, the
// pause between its attempts and the failures it may have before giving up.
struct OfficeApplyPolicy {
  std::chrono::nanoseconds budget = std::chrono::seconds(300);
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  int hard_fail_attempts = 5;
};

// A tool added to the sessions catalogue by another module; its answer is JSON text.
struct InjectedTool {
  ToolDescriptor descriptor;
  ToolHandler call;
};

class SessionMcpServer final : public sessionmcp::SessionMcpServer {
 public:
  struct Deps {
    CallerIdentitySink caller_identity_sink{};
    managedsettings::ManagedSettings* policy = nullptr;  // Required.
    gates::BrowserPanePort browser_pane{};
    std::filesystem::path agent_dir{};
    // The conversation the page has open (the session bridge); empty when unknown.
    std::function<std::string()> current_session_id{};
    // Durations a test may shorten.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds self_check_timeout = std::chrono::seconds(2);
    // Replaces the wall clock of the envelope verifiers (milliseconds since the epoch).
    std::function<std::int64_t()> now_ms{};
  };

  explicit SessionMcpServer(Deps deps);
  ~SessionMcpServer() override;
  SessionMcpServer(const SessionMcpServer&) = delete;
  SessionMcpServer& operator=(const SessionMcpServer&) = delete;

  // Serves the native host's routes on this listener from the next Start on.
  void SetNativeHost(nativehost::Service* host);
  // The descriptors a tool family lists on a profile, and its handlers.
  void SetCatalogue(std::string profile, std::function<std::vector<ToolDescriptor>()> descriptors);
  void SetToolHandler(std::string profile, std::string name, ToolHandler handler);
  // Takes every tool call on `profile` after the caller check and the gates,
  // whatever its name, in place of the handlers.
  void SetProfileCall(std::string profile, ProfileCall call);
  // Appended after every tool injected before.
  void InjectTool(InjectedTool tool);
  // Mounted from the next Start on, after the profiles.
  void AddRelayRoute(RelayRoute route);
  // Each value replaces the current one only when it is above zero.
  void SetOfficeApplyPolicy(std::chrono::nanoseconds budget, std::chrono::nanoseconds interval,
                            int hard_fail_attempts);
  OfficeApplyPolicy OfficeApply() const;
  // The page's confirmation of product-bridge tool calls; without it every
  // "confirm" tool is refused for want of a confirmation surface.
  void SetProductBridgeConfirmations(std::shared_ptr<productbridge::Confirmations> confirmations);

  // Returns the sessions URL; idempotent while serving. After Shutdown:
  // ErrSessionMcpStopped. A caller whose context ended: "session-mcp: not
  // started for a caller that has left: ...".
  Result<std::string> Start(const ctx::Context& caller);
  // Starts when not serving, then proves the sessions route answers; on
  // failure closes, starts and checks once more.
  Result<void> EnsureLocalServing(const ctx::Context& caller);
  // Tears the serving state down for a restart; tokens, secret and address stay.
  void CloseLocalServer();
  // Final stop within `deadline`; also clears the supervisor's caller identity.
  void Shutdown(const ctx::Context& deadline);
  // Shutdown with a fresh 3 s deadline.
  void Stop();

  std::string URL() const;
  std::string ComputerUseURL() const;
  std::string ImageGenerationURL() const;
  std::string ChartGenerationURL() const;
  std::string SpeechGenerationURL() const;
  std::string BrowserPaneURL() const;
  std::string AgentContextURL() const;
  // "http://<addr>/mcp/product-bridge/<token>" while serving, else empty.
  std::string ProductBridgeURL() const;
  // A further grant, for another workspace root: the grant id and its boot.
  // "product-bridge grant requires a workspace root", "product-bridge is not
  // serving".
  Result<std::pair<std::string, std::uint64_t>> IssueProductBridgeGrant(std::string_view workspace_root);
  BuiltinURLs BuiltinLoopbackURLs() const override;
  static std::vector<std::string> BuiltinServerNames();
  bool HasServer() const;

  // Self-checks: POST "initialize" to the profile's URL; errors "<name>:
  // server not started" or "HTTP <status>".
  Result<void> LocalSelfCheck(const ctx::Context& caller) const;
  Result<void> LocalComputerUseSelfCheck(const ctx::Context& caller) const;
  Result<void> LocalImageGenerationSelfCheck(const ctx::Context& caller) const;
  Result<void> LocalChartGenerationSelfCheck(const ctx::Context& caller) const;
  Result<void> LocalSpeechGenerationSelfCheck(const ctx::Context& caller) const;
  Result<void> LocalBrowserPaneSelfCheck(const ctx::Context& caller) const;

  // The transcript operations handed to the browser pane.
  std::string SessionCWD(std::string_view id) const;
  bool SessionTranscriptMissing(std::string_view id) const;
  std::set<std::string> SessionTranscriptsMissing(const std::vector<std::string>& ids) const;

  // Closes the listening socket under the serving task, as a listener failure would.
  void BreakListenerForTest();

  struct Routes;   // The request side (wire and routing), in the .cpp files.

 private:
  struct Serving;
  Result<void> SelfCheck(std::string url, std::string_view name, const ctx::Context& caller) const;
  void ServeTask(std::shared_ptr<mcphttp::Server> server);
  // Under mu_: unbinds the native host and clears the serving state; returns the server that ran.
  std::shared_ptr<mcphttp::Server> ClearServingLocked();
  // Under mu_: a new boot of the product bridge on `server`, and its grant file.
  void MountProductBridgeLocked(mcphttp::Server& server, const std::string& base);

  const Deps deps_;
  const gates::Gates gates_;
  std::unique_ptr<Routes> routes_;

  mutable std::mutex mu_;
  bool shut_down_ = false;                           // Guarded by mu_.
  std::shared_ptr<mcphttp::Server> srv_;             // Guarded by mu_.
  std::string addr_;                                 // Guarded by mu_.
  std::map<std::string, std::string> tokens_;        // Guarded by mu_: profile -> token.
  std::map<std::string, std::string> urls_;          // Guarded by mu_: server name -> URL.
  std::string caller_identity_secret_;               // Guarded by mu_. Never logged.
  std::shared_ptr<envelope::IdentityVerifier> caller_identity_;  // Guarded by mu_.
  std::shared_ptr<envelope::ContextVerifier> caller_context_;    // Guarded by mu_.
  nativehost::Service* native_host_ = nullptr;       // Guarded by mu_.
  std::string product_token_;                        // Guarded by mu_: kept across restarts.
  std::string product_url_;                          // Guarded by mu_.
  std::shared_ptr<productbridge::Gate> product_gate_;  // Guarded by mu_: made at the first mount, kept.
  std::shared_ptr<productbridge::Confirmations> product_confirmations_;  // Guarded by mu_.
  std::vector<RelayRoute> relay_routes_;             // Guarded by mu_.
  OfficeApplyPolicy office_apply_;                   // Guarded by mu_.
  safego::TaskGroup serve_tasks_;

  friend struct Routes;
};

}  // namespace zolt::sessionmcp::server
