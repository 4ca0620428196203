#pragma once
// The page's object "ComputerUseMcpBridge": the computer-use tools ask the
// page, which owns the computer-use mode, to start or stop it. A control
// request is the page event "computer_use_mcp:control"; the page reports the
// outcome through ReportControlResult under the same request id. A stop must
// come from a verified local caller with a source turn, or nothing is emitted.
//
//   auto bridge = std::make_shared<ComputerUseMcpBridge>();
//   bridge->SetContext(window);   // app host
//   TRY(bridge->Control(call, id, "stop", "", ""));
//
// Thread-safety: any thread; no lock is held while emitting or waiting.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/modules/sessionmcp/pagebridge/bridge.h"
#include "backend/modules/sessionmcp/pagebridge/reply_slot.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"
#include "backend/primitives/ctx/context.h"
#include "shell/bindings/describe.h"

namespace zolt::sessionmcp::computeruse {

struct ControlReply {
  bool ok = false;
  std::string err{};
  std::string released_mode{};
};

class ComputerUseMcpBridge {
 public:
  struct Options {
    pagebridge::Emitter emit = pagebridge::EmitToPage;
    std::chrono::nanoseconds reply_wait = std::chrono::seconds(15);
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  };
  ComputerUseMcpBridge() : ComputerUseMcpBridge(Options{}) {}
  explicit ComputerUseMcpBridge(Options options) : options_(std::move(options)) {}

  // --- Bound ---
  void ReportControlResult(std::string req_id, bool ok, std::string err, std::string released_mode);
  static shell::bindings::TypeDescription<ComputerUseMcpBridge> Describe();

  // --- App host ---
  void SetContext(pagebridge::WindowContext window);

  // --- The computer-use tools ---
  // `op` is "start" (with `mode` and `confirmation`) or "stop".
  Result<void> Control(const ctx::Context& call, const std::string& req_id, const std::string& op,
                       const std::string& mode, const std::string& confirmation);

 private:
  const Options options_;
  std::mutex mu_;
  pagebridge::WindowContext window_;                                                  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<pagebridge::ReplySlot<ControlReply>>> pending_;  // Guarded by mu_.
};

}  // namespace zolt::sessionmcp::computeruse
