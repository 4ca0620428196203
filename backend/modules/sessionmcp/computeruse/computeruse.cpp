#include "backend/modules/sessionmcp/computeruse/computeruse.h"

#include <nlohmann/json.hpp>

#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/auditport/auditport.h"

namespace zolt::sessionmcp::computeruse {
namespace {

constexpr std::string_view kUnverifiedStop =
    "Computer Use stop requires a verified local caller and source turn. Update the bundled kernel or use Zolt Stop "
    "or the emergency shortcut";

std::int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void ComputerUseMcpBridge::ReportControlResult(std::string req_id, bool ok, std::string err,
                                               std::string released_mode) {
  std::shared_ptr<pagebridge::ReplySlot<ControlReply>> slot;
  {
    const std::lock_guard lock(mu_);
    const auto it = pending_.find(req_id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->Put({.ok = ok, .err = std::move(err), .released_mode = std::move(released_mode)});
}

shell::bindings::TypeDescription<ComputerUseMcpBridge> ComputerUseMcpBridge::Describe() {
  using shell::bindings::Method;
  return {"ComputerUseMcpBridge", {Method<&ComputerUseMcpBridge::ReportControlResult>("ReportControlResult")}};
}

void ComputerUseMcpBridge::SetContext(pagebridge::WindowContext window) {
  const std::lock_guard lock(mu_);
  window_ = std::move(window);
}

Result<void> ComputerUseMcpBridge::Control(const ctx::Context& call, const std::string& req_id, const std::string& op,
                                           const std::string& mode, const std::string& confirmation) {
  nlohmann::json request = {{"req_id", req_id}, {"op", op}};
  if (!mode.empty()) request["mode"] = mode;
  if (!confirmation.empty()) request["confirmation"] = confirmation;
  if (op == "stop") {
    // A stop ends another turn's work: only the verified local conversation
    // and turn it names may ask, so a forged or remote caller cannot.
    const std::optional<std::string> session = envelope::VerifiedCallerSessionID(call);
    const std::optional<envelope::VerifiedCallerContext> context = envelope::VerifiedCallerContextOf(call);
    if (!session || !context || context->session_id != *session || context->origin_kind != "desktop_local" ||
        !context->im_channel.empty() || ascii::TrimSpace(context->source_turn_id).empty()) {
      return Fail(std::string(kUnverifiedStop));
    }
    auto deadline = options_.now() + std::chrono::seconds(15);
    if (const auto own = call.GetDeadline()) {
      const auto own_wall = options_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                 *own - std::chrono::steady_clock::now());
      if (own_wall < deadline) deadline = own_wall;
    }
    request["caller_session_id"] = *session;
    request["source_turn_id"] = context->source_turn_id;
    request["deadline_ms"] = UnixMillis(deadline);
  }
  if (call.Done()) return std::unexpected(call.Err().value_or(ctx::ErrCanceled));

  auto slot = std::make_shared<pagebridge::ReplySlot<ControlReply>>();
  pagebridge::WindowContext window;
  {
    const std::lock_guard lock(mu_);
    if (window_ == nullptr) return Fail("desktop UI is not ready to control Computer Use");
    window = window_;
    pending_[req_id] = slot;
  }
  const auto release = [&] {
    const std::lock_guard lock(mu_);
    if (const auto it = pending_.find(req_id); it != pending_.end() && it->second == slot) pending_.erase(it);
  };
  if (call.Done()) {
    release();
    return std::unexpected(call.Err().value_or(ctx::ErrCanceled));
  }
  if (options_.emit) options_.emit(window, "computer_use_mcp:control", request);
  const std::optional<ControlReply> reply = slot->Wait(call, options_.reply_wait);
  release();
  if (!reply) {
    if (call.Done()) return std::unexpected(call.Err().value_or(ctx::ErrCanceled));
    return Fail("timed out waiting for the desktop UI to control Computer Use");
  }
  if (!reply->ok) {
    if (!ascii::TrimSpace(reply->err).empty()) return Fail(reply->err);
    return Fail("Computer Use control request failed");
  }
  if (op == "start" && mode == "browser") {
    auditport::Emit("computer_use_started", "computer-use",
                    {auditport::Plain("mode", mode), auditport::Plain("confirmation", confirmation)});
  } else if (op == "stop" && reply->released_mode == "browser") {
    auditport::Emit("computer_use_stopped", "computer-use", {});
  }
  return Ok();
}

}  // namespace zolt::sessionmcp::computeruse
