#pragma once
// The agent-context profile: three read-only tools through which the engine
// reads what the desktop knows about the enterprise agent session it was
// handed (account, workspace, capabilities, session kind, policy package).
// They fail closed: only calls with a verified caller identity, only while
// the engine that registered the profile is the one running, and only when
// the desktop's sources are wired.
//
//   agentcontext::AgentContextTools tools({.boot_epoch = ..., .running = ...});
//   mcp.SetCatalogue("agent-context", agentcontext::AgentContextToolDescriptors);
//   mcp.SetProfileCall("agent-context", [&](auto& c, auto n, auto a) { return tools.Call(c, n, a); });
//
// Thread-safety: any thread. The lock is held only to read the two sources.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/modules/sessionmcp/server/server.h"

namespace zolt::sessionmcp::agentcontext {

struct Identity {
  std::string id{};
  std::string username{};
};

struct ContextSnapshot {
  bool authenticated = false;
  std::string session_state{};  // "session_absent", "session_invalid" or empty.
  Identity account{};
  Identity workspace{};
  std::string session_kind{};
  std::vector<std::string> capabilities{};
  std::int64_t policy_generation = 0;
};

// The enterprise hub's answers.
using ContextSource = std::function<ContextSnapshot()>;
// The policy snapshot as the loader delivers it (sent as it is).
using PolicySource = std::function<nlohmann::ordered_json()>;

// The engine supervisor as the fence reads it.
struct RuntimeFence {
  std::function<std::uint64_t()> boot_epoch{};
  std::function<bool()> running{};  // Started by this process or adopted.
};

std::vector<server::ToolDescriptor> AgentContextToolDescriptors();

class AgentContextTools {
 public:
  explicit AgentContextTools(std::optional<RuntimeFence> fence) : fence_(std::move(fence)) {}

  void SetAgentContextSource(ContextSource source);
  void SetAgentPolicySource(PolicySource source);
  // The supervisor's boot epoch when the profile was registered in the engine.
  void SetRegisteredEpoch(std::uint64_t epoch) { registered_epoch_.store(epoch); }

  // Empty when the fence is satisfied.
  std::string FenceRefusal() const;
  server::ToolAnswer Call(const ctx::Context& call, std::string_view name, std::string_view arguments) const;

 private:
  const std::optional<RuntimeFence> fence_;
  std::atomic<std::uint64_t> registered_epoch_{0};
  mutable std::mutex mu_;
  ContextSource context_source_;  // Guarded by mu_.
  PolicySource policy_source_;    // Guarded by mu_.
};

}  // namespace zolt::sessionmcp::agentcontext
