#include "backend/modules/sessionmcp/agentcontext/agentcontext.h"

#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::sessionmcp::agentcontext {
namespace {

using nlohmann::ordered_json;

server::ToolAnswer Refusal(std::string text) { return {.text = std::move(text), .is_error = true}; }
server::ToolAnswer RpcError(int code, std::string message) { return {.rpc_code = code, .rpc_message = std::move(message)}; }

server::ToolDescriptor Descriptor(std::string name, std::string title, std::string description) {
  return {.name = std::move(name),
          .description = std::move(description),
          .input_schema = R"({"properties":{},"type":"object"})",
          .title = std::move(title),
          .read_only = true};
}

ordered_json IdentityJSON(const Identity& identity) {
  return {{"id", identity.id}, {"username", identity.username}};
}

}  // namespace

std::vector<server::ToolDescriptor> AgentContextToolDescriptors() {
  return {
      Descriptor("agent_whoami", "Agent Whoami",
                 "Read the desensitized desktop Agent context this sidecar was handed at its one-time bootstrap: "
                 "authenticated account, workspace, capabilities, session/client kind, and the desktop process "
                 "generation. Takes no arguments — account and workspace are decided by the desktop's current "
                 "session. Fails closed unless a signed caller identity is presented and the desktop session is "
                 "live."),
      Descriptor("agent_workspace_context", "Agent Workspace Context",
                 "Read the workspace half of the desktop Agent context this sidecar was handed at its one-time "
                 "bootstrap: the active workspace, its capabilities, session/client kind, and the desktop process "
                 "generation. Takes no arguments — the workspace follows the desktop's current session. Fails closed "
                 "unless a signed caller identity is presented and the desktop session is live."),
      Descriptor("agent_policy", "Agent Policy",
                 "Read the enterprise agent policy package the desktop loader holds (#162): the loader's state flag "
                 "(current / grace / locked / non-enterprise), the policy generation, and the package JSON exactly as "
                 "the admin delivered it. The desktop is the single fetch owner; runtime-side consumers enforce "
                 "against THIS package and honor the state flag — locked means governed capabilities refuse, "
                 "non-enterprise means no enterprise scope. Takes no arguments. Fails closed unless a signed caller "
                 "identity is presented."),
  };
}

void AgentContextTools::SetAgentContextSource(ContextSource source) {
  const std::lock_guard lock(mu_);
  context_source_ = std::move(source);
}

void AgentContextTools::SetAgentPolicySource(PolicySource source) {
  const std::lock_guard lock(mu_);
  policy_source_ = std::move(source);
}

std::string AgentContextTools::FenceRefusal() const {
  if (!fence_ || !fence_->boot_epoch || !fence_->running) {
    return "authentication_required: the desktop runtime fence is unavailable";
  }
  if (!fence_->running()) return "authentication_required: the desktop sidecar is not running";
  const std::uint64_t registered = registered_epoch_.load();
  if (registered != 0 && registered == fence_->boot_epoch()) return "";
  return "authentication_required: the agent-context capability is stale; re-handshake required";
}

server::ToolAnswer AgentContextTools::Call(const ctx::Context& call, std::string_view name,
                                           std::string_view arguments) const {
  if (!envelope::VerifiedCallerSessionID(call)) {
    return Refusal("authentication_required: a signed desktop caller identity envelope is required");
  }
  if (std::string fence = FenceRefusal(); !fence.empty()) return Refusal(std::move(fence));
  ContextSource context_source;
  PolicySource policy_source;
  {
    const std::lock_guard lock(mu_);
    context_source = context_source_;
    policy_source = policy_source_;
  }
  if (!context_source) return Refusal("authentication_required: the desktop agent context source is unavailable");
  if (name != "agent_whoami" && name != "agent_workspace_context" && name != "agent_policy") {
    return RpcError(-32601, "unknown tool: " + std::string(name));
  }
  const std::string_view trimmed = ascii::TrimSpace(arguments);
  if (!trimmed.empty() && trimmed != "null") {
    const nlohmann::json decoded = nlohmann::json::parse(trimmed, nullptr, false);
    if (!decoded.is_object() || !decoded.empty()) {
      return RpcError(-32602, "agent context tools take no arguments; the desktop decides account and workspace");
    }
  }
  if (name == "agent_policy") {
    if (!policy_source) return Refusal("authentication_required: the desktop policy source is unavailable");
    auto encoded = canonjson::Encode(policy_source());
    if (!encoded) return RpcError(-32603, "agent policy could not be encoded");
    return {.text = std::move(*encoded)};
  }
  const ContextSnapshot snapshot = context_source();
  if (!snapshot.authenticated) {
    const std::string reason = snapshot.session_state == "session_invalid" ? "session_invalid" : "authentication_required";
    return Refusal(reason + ": the desktop agent session is not available; re-handshake after the next sign-in");
  }
  ordered_json out = {{"authenticated", true}};
  if (name == "agent_whoami") out["account"] = IdentityJSON(snapshot.account);
  out["workspace"] = IdentityJSON(snapshot.workspace);
  out["capabilities"] = snapshot.capabilities;
  out["session_kind"] = snapshot.session_kind;
  out["client_kind"] = "desktop";
  out["boot_epoch"] = fence_->boot_epoch();
  auto encoded = canonjson::Encode(out);
  if (!encoded) {
    return RpcError(-32603, name == "agent_whoami" ? "agent context could not be encoded"
                                                   : "agent workspace context could not be encoded");
  }
  return {.text = std::move(*encoded)};
}

}  // namespace zolt::sessionmcp::agentcontext
