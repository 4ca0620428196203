#pragma once
// The page bridge of the session MCP server: the tools that only the page can
// carry out (delivering a message into another conversation, creating a
// conversation, watching one for its next completed turn) emit a page event
// and wait for the page to report back through a bound method under the same
// request id. This layer owns the pending requests and the collect slots and
// knows nothing of the window shell: it emits through an `Emitter`.
//
//   auto bridge = pagebridge::NewBridge(emitter);
//   bridge->SetContext(window);
//   bridge->ArmCollect(handle);
//   TRY(bridge->Deliver(call, {.req_id = handle, .session_id = id, .from_title = t, .message = m}));
//
// Thread-safety: any thread. One lock per bridge, never held while emitting
// or waiting; reports never wait for the requester.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::shell::runtime {
struct Context;
}

namespace zolt::sessionmcp::pagebridge {

// The window context the app host hands over once the window exists.
using WindowContext = std::shared_ptr<const shell::runtime::Context>;
// Emits page event `name` with `payload` as its single argument.
using Emitter = std::function<void(const WindowContext& window, std::string_view name, const nlohmann::json& payload)>;

struct DeliverRequest {
  std::string req_id{};
  std::string session_id{};
  std::string from_title{};
  std::string message{};
};

struct CreateRequest {
  std::string req_id{};
  std::string surface{};
  std::string cwd{};
  std::string title{};
  std::string first_message{};
  std::string from_title{};
  std::string parent_session_id{};
};

// The payloads as the page reads them.
nlohmann::json DeliverPayload(const DeliverRequest& request);
nlohmann::json CreatePayload(const CreateRequest& request);
nlohmann::json ArchiveChangedPayload(std::string_view session_id, bool archived);

struct CollectSnapshot {
  std::string state{};  // "pending", "ready" or "error".
  std::string excerpt{};
  std::string err_msg{};
  bool blocked_on_user = false;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual void ArmCollect(const std::string& handle) = 0;
  // The slot of `handle` after expired and surplus slots are swept; nullopt when none.
  virtual std::optional<CollectSnapshot> CollectStatus(const std::string& handle) = 0;
  // The new session's id. Waits for the page's report.
  virtual Result<std::string> CreateSession(const ctx::Context& call, const CreateRequest& request) = 0;
  virtual std::string CurrentSessionID() = 0;
  // Waits for the page's report.
  virtual Result<void> Deliver(const ctx::Context& call, const DeliverRequest& request) = 0;
  virtual void DisarmCollect(const std::string& handle) = 0;
  virtual void NotifyArchiveChanged(std::string_view session_id, bool archived) = 0;
  virtual void ReportCollectBlockedOnUser(const std::string& handle, bool blocked) = 0;
  virtual void ReportCollectResult(const std::string& handle, bool ok, std::string excerpt, std::string err) = 0;
  virtual void ReportCreateResult(const std::string& req_id, bool ok, std::string session_id, std::string err) = 0;
  virtual void ReportSendResult(const std::string& req_id, bool ok, std::string err) = 0;
  virtual void SetContext(WindowContext window) = 0;
  virtual void SetCurrentSession(std::string_view session_id) = 0;
};

// Durations and bounds of the default bridge; tests shorten them.
struct BridgeOptions {
  std::chrono::nanoseconds reply_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds collect_ttl = std::chrono::minutes(15);
  std::size_t collect_cap = 128;
  const clock::Clock* clock = &clock::System();
};

// The default bridge with `emit` (null: emits nothing).
std::shared_ptr<Bridge> NewDefaultBridge(Emitter emit, BridgeOptions options = {});

// The process-wide registry: the page emitter and the bridge factory, each
// installed at start and replaceable.
using BridgeFactory = std::function<std::shared_ptr<Bridge>(Emitter emit)>;
void InstallEmitter(Emitter emit);
void InstallBridgeFactory(BridgeFactory factory);
// The installed emitter, else one that does nothing.
Emitter DefaultEmitter();
// The installed factory's bridge for `emit`, else a default bridge.
std::shared_ptr<Bridge> NewBridge(Emitter emit);

}  // namespace zolt::sessionmcp::pagebridge
