#include "backend/modules/sessionmcp/orchestration/orchestration.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/sys/random.h"

namespace zolt::sessionmcp::orchestration {
namespace {

using nlohmann::json;

constexpr std::string_view kNoBridge = "desktop UI bridge is unavailable";
// Handles and request ids: 12 random bytes as 24 lower-case hex digits.
constexpr std::size_t kHandleBytes = 12;

// The named text members of an arguments object, trimmed; absent and null
// members are empty. Anything else: "invalid arguments".
Result<std::map<std::string, std::string>> DecodeTexts(std::string_view arguments,
                                                       std::initializer_list<const char*> keys) {
  const json decoded = json::parse(arguments, nullptr, false);
  if (!decoded.is_object()) return Fail("invalid arguments");
  std::map<std::string, std::string> out;
  for (const char* key : keys) {
    const auto it = decoded.find(key);
    if (it == decoded.end() || it->is_null()) {
      out[key] = "";
    } else if (it->is_string()) {
      out[key] = std::string(ascii::TrimSpace(it->get<std::string>()));
    } else {
      return Fail("invalid arguments");
    }
  }
  return out;
}

std::string CallerOf(const Deps& deps, const ctx::Context& call) {
  return deps.caller_session_id ? deps.caller_session_id(call) : "";
}

}  // namespace

Result<void> Orchestrator::RefuseAssistantHistory(const std::string& id) const {
  if (deps_.meta == nullptr) return Ok();
  if (TRY(deps_.meta->IsAssistantSession(id))) return Fail("assistant_history_read_only");
  return Ok();
}

std::string Orchestrator::CurrentSessionTitle(const ctx::Context& call, std::string_view id) const {
  if (id.empty()) return "";
  if (deps_.meta != nullptr) {
    if (auto all = deps_.meta->All()) {
      if (const auto it = all->find(std::string(id)); it != all->end() && it->second.custom_name) {
        if (const std::string_view name = ascii::TrimSpace(*it->second.custom_name); !name.empty()) {
          return std::string(name);
        }
      }
    }
  }
  auto body = deps_.engine->AuthGet(call, "/api/sessions/" + engineapi::PathSegment(id), engineapi::kDetailLimit);
  if (!body) return "";
  const json detail = json::parse(*body, nullptr, false);
  if (!detail.is_object()) return "";
  const auto text = [](const json& holder, const char* key) -> std::string {
    if (!holder.is_object()) return "";
    const auto it = holder.find(key);
    return it != holder.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const json session = detail.contains("session") ? detail["session"] : json();
  listing::Summary summary{.id = std::string(id)};
  summary.name = text(detail, "name");
  if (summary.name.empty()) summary.name = text(session, "name");
  summary.first_message = text(detail, "first_message");
  if (summary.first_message.empty()) summary.first_message = text(session, "first_message");
  return listing::SessionTitle(summary, nullptr);
}

Result<std::string> Orchestrator::SendMessage(const ctx::Context& call, std::string_view arguments) const {
  auto args = TRY(DecodeTexts(arguments, {"session_id", "message"}));
  const std::string& target = args["session_id"];
  if (target.empty()) return Fail("session_id is required");
  if (args["message"].empty()) return Fail("message is required");
  if (deps_.bridge == nullptr) return Fail(std::string(kNoBridge));
  TRY(RefuseAssistantHistory(target));
  const std::string caller = CallerOf(deps_, call);
  if (!caller.empty() && caller == target) return Fail("cannot send a message to the current session");
  const std::string from_title = CurrentSessionTitle(call, caller);
  const std::string handle = TRY(sys::RandomHex(kHandleBytes));
  deps_.bridge->ArmCollect(handle);
  if (auto delivered = deps_.bridge->Deliver(
          call, {.req_id = handle, .session_id = target, .from_title = from_title, .message = args["message"]});
      !delivered) {
    deps_.bridge->DisarmCollect(handle);
    return std::unexpected(delivered.error());
  }
  return fmt::format(
      "Message delivered to session {}; this call did not wait for a reply. Call collect_result with handle \"{}\" "
      "to read the target's next completed turn (redacted).",
      target, handle);
}

Result<std::string> Orchestrator::CreateSession(const ctx::Context& call, std::string_view arguments) const {
  auto args = TRY(DecodeTexts(arguments, {"surface", "cwd", "title", "first_message"}));
  if (args["first_message"].empty()) return Fail("first_message is required");
  const std::string surface = ascii::Lower(args["surface"]);
  if (!surface.empty() && surface != "chat" && surface != "code" && surface != "vuruva") {
    return Fail("surface must be one of chat, code, vuruva");
  }
  if (surface == "code" && args["cwd"].empty()) {
    return Fail(
        "cwd is required for a code session: pass the absolute workspace directory in the structured cwd field — a "
        "path mentioned only inside first_message does not set the runtime working directory");
  }
  if (deps_.bridge == nullptr) return Fail(std::string(kNoBridge));
  const std::string parent = CallerOf(deps_, call);
  const std::string request_id = TRY(sys::RandomHex(kHandleBytes));
  const std::string created = TRY(deps_.bridge->CreateSession(call, {.req_id = request_id,
                                                                      .surface = surface,
                                                                      .cwd = args["cwd"],
                                                                      .title = args["title"],
                                                                      .first_message = args["first_message"],
                                                                      .from_title = CurrentSessionTitle(call, parent),
                                                                      .parent_session_id = parent}));
  return fmt::format(
      "Created session {}; it is now working on the first message in the background and the user's current view "
      "did not switch. Coordinate with send_message / collect_result using this id, and archive_session when its "
      "work is done.",
      created);
}

Result<std::string> Orchestrator::CollectResult(const ctx::Context&, std::string_view arguments) const {
  auto args = TRY(DecodeTexts(arguments, {"handle"}));
  const std::string& handle = args["handle"];
  if (handle.empty()) return Fail("handle is required");
  if (deps_.bridge == nullptr) return Fail(std::string(kNoBridge));
  const std::optional<pagebridge::CollectSnapshot> slot = deps_.bridge->CollectStatus(handle);
  json out = {{"handle", handle}};
  if (!slot) {
    out["status"] = "expired";
    out["detail"] = "handle is unknown or has expired; stop polling";
  } else if (slot->state == "pending" && slot->blocked_on_user) {
    out["status"] = "blocked_on_user";
    out["detail"] =
        "the target session is waiting for a human to answer a question or confirm an action; it will not progress "
        "while you poll. Ask the user to answer it (its card is on that session), or stop waiting on this handle. "
        "This is not terminal — the same handle returns \"ready\" once they answer and the turn finishes.";
  } else if (slot->state == "pending") {
    out["status"] = "pending";
    out["detail"] = "the target session has not completed a turn yet; poll again shortly";
  } else if (slot->state == "ready") {
    out["status"] = "ready";
    out["excerpt"] = slot->excerpt;
  } else if (slot->state == "error") {
    out["status"] = "error";
    out["error"] = slot->err_msg;
    out["detail"] =
        "the target session could not be observed (it was closed, or produced no output); stop polling this handle.";
  } else {
    out["status"] = "pending";
  }
  return canonjson::Encode(out, {.key_order = canonjson::KeyOrder::kSorted});
}

Result<std::string> Orchestrator::ArchiveSession(const ctx::Context& call, std::string_view arguments) const {
  auto args = TRY(DecodeTexts(arguments, {"session_id"}));
  const std::string& id = args["session_id"];
  if (id.empty()) return Fail("session_id is required");
  TRY(RefuseAssistantHistory(id));
  const json body = {{"archived", true}};
  const gatewayauth::Response response = TRY(
      deps_.engine->Send(call, "PATCH", "/api/sessions/" + engineapi::PathSegment(id), &body, engineapi::kListLimit));
  if (response.status_code < 200 || response.status_code > 299) {
    return std::unexpected(response.Fail("gateway archive request failed: HTTP {}", response.status_code));
  }
  // Accepted but not done is not archived: the caller must not report success.
  if (response.status_code == 202) {
    return std::unexpected(response.Fail("gateway accepted the archive without completing it: HTTP {}", 202));
  }
  if (deps_.bridge != nullptr) deps_.bridge->NotifyArchiveChanged(id, true);
  return fmt::format("Session {} archived.", id);
}

}  // namespace zolt::sessionmcp::orchestration
