#pragma once
// The command plane of engine sessions: the page creates conversations and
// hands the engine command frames (a user's turn and every other command)
// with receipts, instead of writing frames to the per-session socket.
//
//   SessionCommandAPI commands({.relay = relay, .enabled = [&] { return switches.Enabled(kUnified..., false); },
//                               .ports = {.local_id = ..., .remote = ...}});
//   auto created = commands.CreateSession({.creation_request_id = "c1", .request_id = "r1", .surface = "chat"});
//   auto receipt = commands.Submit({.command_id = "k1", .session_id = created->session_id,
//                                   .frame_json = R"({"type":"user_message","text":"hello"})"});
//
// A command goes to the local engine through the shared relay, or to a
// tunnelled remote engine on a loopback port with a client of its own. Which
// gateway each command and each session went to is remembered (in memory,
// bounded) so that Status and Cancel follow a command to the same engine.
// Every failure is an IntegrationError; the frame is never read beyond its
// "type", and idempotency belongs to the engine.
//
// Thread-safety: all four operations from any number of threads at once; the
// route lock is never held across a port call or a network call.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/session/service/command_wire.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::session {

inline constexpr std::chrono::seconds kCommandExchangeLimit{15};
inline constexpr std::size_t kCommandFrameLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kRouteMemoryEntries = 512;
inline constexpr std::chrono::seconds kRouteMemoryAge{300};

// The tunnelled remote gateway as its source reports it now.
struct RemoteGateway {
  std::string base_url{};  // Without trailing "/".
  std::string token{};
  bool live = false;
};

// Where the tunnelled remote gateway is read (the SSH tunnel service).
class SessionCommandRemoteEndpoint {
 public:
  virtual ~SessionCommandRemoteEndpoint() = default;
  // While the tunnel runs and holds a token: its forwarded base URL, the
  // token and true; otherwise empty texts and false. Any thread.
  virtual RemoteGateway CurrentEndpoint() const = 0;
};

struct SessionCommandGatewayPorts {
  // The local gateway's identity (host and port of its base URL); may be
  // empty; may block while the supervisor has not decided yet.
  std::function<std::string()> local_id{};
  // Empty: no remote gateway.
  std::function<RemoteGateway()> remote{};
};

class SessionCommandAPI {
 public:
  struct Options {
    sidecar::relay::GatewayHTTPRelay* relay = nullptr;  // The local engine; must outlive this object.
    std::function<bool()> enabled{};                    // Empty: the plane is off.
    SessionCommandGatewayPorts ports{};
    const clock::Clock* clock = &clock::System();       // Ages of remembered routes.
  };
  explicit SessionCommandAPI(Options options);

  Result<SessionCommandReceiptDto> Submit(const SessionCommandRequestDto& request);
  Result<SessionCommandReceiptDto> Status(const std::string& session_id, const std::string& command_id);
  Result<SessionCommandReceiptDto> Cancel(const std::string& session_id, const std::string& command_id);
  Result<SessionCreateResultDto> CreateSession(const SessionCreateRequestDto& request);

  // How many command routes are remembered now.
  std::size_t RememberedRoutes() const;

  // The page's object "SessionCommandAPI": Submit, Status, Cancel and
  // CreateSession.
  static shell::bindings::TypeDescription<SessionCommandAPI> Describe();

 private:
  struct Target {
    std::string gateway_id{};  // Empty: the local engine reached without an id.
    bool remote = false;
  };
  struct Remembered {
    std::string gateway_id{};
    clock::WallTime at{};
  };
  struct Exchange {
    int status = 0;
    std::string body{};
    std::optional<Error> transport{};
    std::optional<Error> refused{};  // The gateway went away; nothing was sent.
  };

  Result<void> Admit(std::string_view session_id, std::string_view request_id) const;
  Result<Target> ResolveGateway(std::string_view gateway_id, std::string_view request_id) const;
  Result<Target> ResolveCommandRoute(std::string_view session_id, std::string_view command_id) const;
  void RememberRoute(std::string_view session_id, std::string_view command_id, const std::string& gateway_id);
  Exchange Call(std::string_view request_id, const Target& target, std::string_view method, const std::string& path,
                std::optional<std::string> body);
  Result<SessionCommandReceiptDto> Follow(std::string_view session_id, std::string_view command_id, bool cancel);
  RemoteGateway Remote() const;

  Options options_;
  sidecar::kit::RequestRegistry requests_;
  netproxy::Client remote_client_;
  mutable std::mutex mu_;
  std::map<std::string, Remembered, std::less<>> routes_;   // Guarded by mu_.
  std::map<std::string, Remembered, std::less<>> origins_;  // Guarded by mu_.
};

}  // namespace zolt::session
