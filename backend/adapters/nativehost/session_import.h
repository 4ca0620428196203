#pragma once
// Session import over the native host: the engine posts each step of an
// import (bindings, reservations, receipts, workspace confirmations, transfer
// checks) as a signed request to "/native-host/v1/session-import"; the host
// checks it strictly, binds it to the engine's current acknowledged arm,
// hands it to the installed port within a time limit and signs the answer.
// This header is the port's side of that exchange.

#include <cstdint>
#include <functional>
#include <string>

#include "backend/adapters/nativehost/service.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::nativehost {

// What the port learns about the caller of one request.
struct ImportPeer {
  std::string launch_id;         // Of the arm that carried the request.
  std::string origin_launch_id;  // Of the launch's bootstrap (its root arm).
  std::string listener_id;
  std::string agent_dir;
  std::string actor_id;
  std::string identity_scope;
  std::uint64_t identity_generation = 0;
  bool workspace_verified = false;
  std::uint64_t generation = 0;  // Supervisor generation of the launch.
  // Whether this peer still speaks for the engine; takes the host's lock.
  std::function<bool()> current;
  // Runs a commit under the host's lock only while the peer is current;
  // otherwise the workspace authority's "workspace_owner_changed".
  IdentityCommitGuard publish;
};

// A request that passed the host's checks. `payload` is the request's
// "payload" object as canonical JSON text ("{}" when absent).
struct ImportRequest {
  std::int64_t version = 0;
  std::string protocol;
  std::string op;
  std::string payload;
};

// The port's answer. `members` is a JSON object text of the answer's members
// besides version, protocol, op and errorCode ("{}" or empty for none).
struct ImportResponse {
  std::string error_code;
  std::string members;
};

class SessionImportPort {
 public:
  virtual ~SessionImportPort() = default;
  // Whether session import is allowed now. Asked with the host's lock held:
  // it must not call into the host.
  virtual bool Enabled() = 0;
  // Handles one request within `limit`; called without the host's lock.
  virtual ImportResponse Handle(const ctx::Context& limit, const ImportPeer& peer, const ImportRequest& request) = 0;
};

}  // namespace zolt::nativehost
