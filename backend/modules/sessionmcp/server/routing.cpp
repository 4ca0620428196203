// Tool call routing: decode the call, verify the caller envelopes, ask the
// gates in order, pick the handler by profile and name, wrap its answer.

#include <algorithm>
#include <array>
#include <set>

#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/modules/sessionmcp/server/clamp.h"
#include "backend/modules/sessionmcp/server/routes.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::sessionmcp::server {
namespace {

// The tool names the routing table gives each profile. A listed name whose
// tool family is not installed answers that it is unavailable; any other name
// is an unknown tool.
const std::map<std::string, std::set<std::string>, std::less<>>& RoutedNames() {
  static const auto* names = new std::map<std::string, std::set<std::string>, std::less<>>{
      {"computer-use",
       {"computer_use_start", "computer_use_stop", "computer_use_status", "computer_use_open_permissions"}},
      {"image-generation", {"generate_image", "transform_image", "edit_image"}},
      {"chart-generation", {"generate_chart_svg"}},
      {"speech-generation",
       {"list_voices", "clone_voice", "forget_voice", "preview_voice", "synthesize_speech", "transcribe_audio"}},
      {"sessions",
       {"send_message", "create_session", "collect_result", "archive_session", "list_sessions", "search_transcripts",
        "zolt_list_nodes", "zolt_runtime_config", "web_source_fetch", "zolt_control", "slack_send",
        "prepare_im_message", "read_im_target_history", "feishu_im_read", "search_group_chat_history",
        "list_monitored_groups", "knowledge_source_read", "send_finding", "collect_finding_result",
        "upsert_session_manifest", "get_session_manifest", "search_session_manifests", "lark_workflow_base_read",
        "lark_workflow_doc_fetch", "lark_workflow_doc_search", "lark_workflow_doc_create", "lark_workflow_doc_update",
        "lark_workflow_wiki_spaces", "lark_workflow_wiki_nodes", "lark_workflow_wiki_space_create",
        "lark_workflow_wiki_node_create", "lark_workflow_calendar_agenda", "lark_workflow_pending_tasks",
        "lark_workflow_vc_meeting_read", "lark_workflow_drive_file_download", "lark_workflow_im_chat_messages_list",
        "lark_workflow_im_message_resource_download", "lark_workflow_start_authorization",
        "lark_workflow_complete_authorization"}},
  };
  return *names;
}

// The routing table's profile: the six named ones, else "sessions" (the
// product bridge's calls land there too).
std::string RoutingProfile(std::string_view profile) {
  static constexpr std::array<std::string_view, 6> kOwn = {"browser-pane",      "agent-context",   "computer-use",
                                                           "image-generation", "chart-generation", "speech-generation"};
  return std::find(kOwn.begin(), kOwn.end(), profile) != kOwn.end() ? std::string(profile) : "sessions";
}


std::string RawOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "";
  return canonjson::Encode(*it).value_or("");
}

}  // namespace

Json ResultJSON(const gates::ToolResult& result) {
  Json out = {{"content", Json::array({Json{{"type", "text"}, {"text", result.text}}})}, {"isError", result.is_error}};
  if (!result.meta.empty()) {
    Json meta = Json::object();
    for (const auto& [key, value] : result.meta) meta[key] = value;
    out["_meta"] = std::move(meta);
  }
  return out;
}

std::string SessionMcpServer::Routes::CallerSessionID(const ctx::Context& call) const {
  if (auto verified = envelope::VerifiedCallerSessionID(call)) return *verified;
  return server.deps_.current_session_id ? server.deps_.current_session_id() : "";
}

std::string SessionMcpServer::Routes::Redacted(std::string text) const {
  std::vector<std::string> secrets;
  {
    const std::lock_guard lock(server.mu_);
    for (const auto& [profile, token] : server.tokens_) secrets.push_back(token);
    secrets.push_back(server.caller_identity_secret_);
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

RpcAnswer SessionMcpServer::Routes::CallTool(const ctx::Context& incoming, const Json* params,
                                             std::string_view profile) {
  const applog::Logger log = applog::For("mcp");
  if (params == nullptr || !params->is_object()) return {.error = RpcError{-32602, "invalid tool params"}};
  const auto name_it = params->find("name");
  if (name_it != params->end() && !name_it->is_null() && !name_it->is_string()) {
    return {.error = RpcError{-32602, "invalid tool params"}};
  }
  const std::string name = name_it == params->end() || name_it->is_null() ? "" : name_it->get<std::string>();
  const std::string arguments = RawOf(*params, "arguments");
  const std::string meta = RawOf(*params, "_meta");
  const gates::Gates& gates = server.gates_;

  std::shared_ptr<envelope::IdentityVerifier> identity;
  std::shared_ptr<envelope::ContextVerifier> context;
  {
    const std::lock_guard lock(server.mu_);
    identity = server.caller_identity_;
    context = server.caller_context_;
  }
  auto verified = envelope::ContextWithVerifiedCallerIdentity(incoming, profile, name, arguments, meta,
                                                              identity.get(), context.get());
  if (!verified) {
    log.Warn("mcp caller identity rejected", {{"tool", name}, {"err", Redacted(verified.error().Text())}});
    return {.result = ResultJSON(gates.ProfileToolErrorResult(profile, "caller identity verification failed",
                                                              "action_failed", CallerSessionID(incoming)))};
  }
  const ctx::Context& call = *verified;
  const std::string session_key = CallerSessionID(call);

  if (auto refused = gates.RefuseWhileIMModuleOff(name)) return {.result = ResultJSON(*refused)};
  if (auto refused = gates.RefuseWhileComputerUseModuleOff(name, profile)) return {.result = ResultJSON(*refused)};
  if (auto refused = gates.RefuseWhileProfileModuleOff(name, profile, session_key)) {
    return {.result = ResultJSON(*refused)};
  }
  if (gates.ToolBlockedByPolicy(name)) {
    if (auto refused = gates.RefuseManagedBrowserPaneBeforeOrgBlocklist(name, profile, session_key)) {
      return {.result = ResultJSON(*refused)};
    }
    return {.result = ResultJSON(gates.RefuseBlockedTool(name, profile, session_key))};
  }
  if (auto refused = gates.RefuseWhileBrowserPaneClosed(name, profile, session_key)) {
    return {.result = ResultJSON(*refused)};
  }

  ProfileCall profile_call;
  {
    const std::lock_guard lock(mu);
    if (const auto it = profile_calls.find(profile); it != profile_calls.end()) profile_call = it->second;
  }
  if (profile_call) {
    const ToolAnswer answer = profile_call(call, name, arguments);
    if (answer.rpc_code != 0) return {.error = RpcError{answer.rpc_code, answer.rpc_message}};
    return {.result = ResultJSON({.text = ClampToolResult(answer.text), .is_error = answer.is_error})};
  }

  const std::string routing = RoutingProfile(profile);
  ToolHandler handler;
  {
    const std::lock_guard lock(mu);
    if (const auto it = handlers.find(std::pair(routing, name)); it != handlers.end()) {
      handler = it->second;
    } else if (routing == "sessions") {
      for (const InjectedTool& tool : injected) {
        if (tool.descriptor.name == name) handler = tool.call;
      }
    }
  }
  if (!handler) {
    const auto& routed = RoutedNames();
    const auto names = routed.find(routing);
    if (names == routed.end() || !names->second.contains(name)) {
      return {.error = RpcError{-32601, "unknown tool: " + name}};
    }
    // The routing table names the tool, but its family is not part of this build.
    handler = [name](const ctx::Context&, std::string_view) -> Result<std::string> {
      return Fail("tool " + name + " is not available in this build");
    };
  }
  auto text = handler(call, arguments);
  if (!text) {
    log.Warn("mcp tool call failed", {{"tool", name}, {"err", Redacted(text.error().Text())}});
    return {.result = ResultJSON({.text = ClampToolResult(text.error().Text()), .is_error = true})};
  }
  return {.result = ResultJSON({.text = ClampToolResult(*text), .is_error = false})};
}

}  // namespace zolt::sessionmcp::server
