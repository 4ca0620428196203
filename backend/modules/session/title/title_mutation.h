#pragma once
// The session title mutation: the one way a conversation's title changes. The
// engine owns the title; a rename is sent to it as a PATCH of the session
// with the trimmed name, and the title the engine confirms is then copied into
// the desktop's own metadata (the local mirror). Around that:
//   - at most 8 renames run at once; a ninth fails at once (kind "capacity");
//   - renames of one session (ids compared without letter case) run one after
//     the other, renames of different sessions side by side;
//   - an admission check may refuse a session before anything is sent;
//   - when an audit recorder is installed, each rename is an audited
//     operation: opened before the PATCH, given the name transition the engine
//     reports, closed with the outcome; the engine is asked for that
//     transition ("include_transition") only then. When the recorder can
//     verify the operation's scope, the PATCH and the mirror carry that check
//     in their context, and a scope that moved stops them;
//   - a redirect is never followed and a 2xx answer counts only when its "id"
//     is the session id (letter case aside).
// A mirror that cannot be written never fails a saved rename: the result says
// the local copy is pending and why.
//
//   auto built = title::NewSessionTitleMutation(&supervisor, {.mirror_scoped = ..., .admit = ...});
//   sidecar::sessionrelay::SessionService sessions(integration_relay, built.mutation.get());
//   ...
//   built.relay->Close();   // at shutdown
//
// Thread-safety: Rename from any number of threads. The ports are called on
// the renaming thread with no lock of the mutation held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/session/title/audit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"
#include "backend/modules/sidecar/sessionrelay/services.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {
class Supervisor;
}
namespace zolt::sessionmetaapi {
class SessionMetaAPI;
}

namespace zolt::session::title {

using sidecar::sessionrelay::TitleRenameInput;
using sidecar::sessionrelay::TitleRenameResult;

// The engine's answer to the PATCH, whatever its status.
struct PatchReply {
  int status = 0;
  std::string body{};
};

// What the mutation reaches outside itself; each may be empty.
struct SessionTitleMutationPorts {
  // Sends a PATCH of `path` with the JSON `body` to the engine.
  std::function<Result<PatchReply>(const ctx::Context&, const std::string& path, const std::string& body)> patch{};
  // Writes the local copy of a title, regardless of any operation scope.
  std::function<Result<void>(const std::string& session_id, const std::string& name)> mirror{};
  // Writes the local copy of a title, honouring the context's scope fence.
  // Preferred over `mirror` when both are set.
  std::function<Result<void>(const ctx::Context&, const std::string& session_id, const std::string& name)>
      mirror_scoped{};
  // Refuses a session (its error is returned unchanged) or lets it through.
  std::function<Result<void>(const std::string& session_id)> admit{};
  // The audit recorder installed now, read at each rename; none (empty
  // function or null answer): no operation is opened.
  std::function<std::shared_ptr<AgentAuditRecorder>()> audit{};
};

enum class TitleRenameErrorKind { kInvalid, kCapacity, kGateway, kUnknown, kNotFound };

// "invalid", "capacity", "gateway", "unknown", "not_found".
std::string_view KindName(TitleRenameErrorKind kind);

// A failed rename. Its text is the message; for an engine rejection the cause
// is the engine's parsed error (gatewayauth::KernelError).
struct TitleRenameError final : ErrorNode {
  TitleRenameError(TitleRenameErrorKind kind, std::string message, std::optional<Error> cause = std::nullopt)
      : kind(kind), message(std::move(message)), cause(std::move(cause)) {}
  TitleRenameErrorKind kind;
  std::string message;
  std::optional<Error> cause;

  std::string Text() const override { return message; }
  std::span<const Error> Unwrap() const override {
    return cause ? std::span<const Error>(&*cause, 1) : std::span<const Error>();
  }
};

// The integration error the page sees for a failed rename: the error's text,
// the trimmed request id, and code and retryability by the kind of the first
// TitleRenameError in the chain ("internal", not retryable, without one).
Error TitleRenameFailure(const Error& err, std::string_view request_id);

// The mirror texts a result may carry.
inline constexpr std::string_view kMirrorTitleUnavailable =
    "Source mutation resolved; current title is unavailable for the local mirror.";
inline constexpr std::string_view kMirrorNeedsRetry = "Source title saved; local title mirror requires retry.";
inline constexpr std::string_view kMirrorOwnerChanged = "Source title saved; local mirror owner changed.";

class SessionTitleMutationAPI final : public sidecar::sessionrelay::TitleRewriter {
 public:
  static constexpr int kCapacity = 8;

  explicit SessionTitleMutationAPI(SessionTitleMutationPorts ports) : ports_(std::move(ports)) {}

  // One rename. Failures are TitleRenameErrors, except an admission refusal,
  // which is returned as the admission port gave it; a panic comes back as
  // the binding guard's error.
  Result<TitleRenameResult> Attempt(const TitleRenameInput& input);

  // Attempt, with a failure turned into the page's integration error
  // (TitleRenameFailure).
  Result<TitleRenameResult> Rename(const TitleRenameInput& input) override;

  // How many renames of `session_id` (any letter case, trimmed) hold or wait
  // for its turn.
  int Waiting(std::string_view session_id) const;

 private:
  struct Slot {
    std::mutex mu;
    int waiters = 0;
  };
  class Turn;

  Result<TitleRenameResult> Run(const TitleRenameInput& input);
  Result<TitleRenameResult> Send(const std::string& session_id, const TitleRenameInput& input,
                                 const std::optional<std::string>& name);

  SessionTitleMutationPorts ports_;
  std::atomic<int> running_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> sessions_;
};

// The mutation with its own engine relay (default bounds: 4 MiB requests,
// 16 MiB answers, 120 s a request), whose PATCH goes out with "Content-Type:
// application/json". `ports.patch` is replaced by that relay's and
// `ports.mirror` cleared. The relay outlives the mutation's last rename; the
// owner closes it at shutdown.
struct BuiltTitleMutation {
  std::unique_ptr<sidecar::relay::GatewayHTTPRelay> relay;
  std::unique_ptr<SessionTitleMutationAPI> mutation;
};
BuiltTitleMutation NewSessionTitleMutation(sidecar::Supervisor* supervisor, SessionTitleMutationPorts ports);

// The mirror and admission ports kept by the desktop's session metadata: the
// mirror honours the rename's scope fence, admission runs the assistant
// guard. The ports keep `api` alive.
SessionTitleMutationPorts SessionTitleMutationPortsFor(std::shared_ptr<sessionmetaapi::SessionMetaAPI> api);

}  // namespace zolt::session::title
