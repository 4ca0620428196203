#pragma once
// The session orchestration tools: "send_message" hands a message to another
// session through the page, "collect_result" reads what that session answered
// next, "create_session" opens a new session card through the page, and
// "archive_session" archives a session in the engine. Sending and creating
// reach the engine only through the page bridge; nothing here opens another
// way to it.
//
//   orchestration::Orchestrator tools({.engine = &engine, .meta = meta, .bridge = bridge, .caller_session_id = f});
//   std::string answer = TRY(tools.SendMessage(call, R"({"session_id":"s-2","message":"hi"})"));
//
// Thread-safety: any thread; no state of its own (the bridge keeps the slots).

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/modules/sessionmcp/engineapi/engineapi.h"
#include "backend/modules/sessionmcp/listing/listing.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmcp::pagebridge {
class SessionMcpBridge;
}

namespace zolt::sessionmcp::orchestration {

struct Deps {
  const engineapi::Engine* engine = nullptr;          // Required.
  sessionmetaapi::SessionMetaAPI* meta = nullptr;     // Optional.
  pagebridge::SessionMcpBridge* bridge = nullptr;     // Optional: without it sending and creating fail.
  listing::CallerSessionID caller_session_id{};
};

class Orchestrator {
 public:
  explicit Orchestrator(Deps deps) : deps_(std::move(deps)) {}

  Result<std::string> SendMessage(const ctx::Context& call, std::string_view arguments) const;
  Result<std::string> CreateSession(const ctx::Context& call, std::string_view arguments) const;
  Result<std::string> CollectResult(const ctx::Context& call, std::string_view arguments) const;
  Result<std::string> ArchiveSession(const ctx::Context& call, std::string_view arguments) const;
  // The display title of session `id`; empty when it cannot be learned.
  std::string CurrentSessionTitle(const ctx::Context& call, std::string_view id) const;

 private:
  Result<void> RefuseAssistantHistory(const std::string& id) const;
  Deps deps_;
};

}  // namespace zolt::sessionmcp::orchestration
