#pragma once
// The agent audit port of the session title mutation: what it asks of the
// recorder that opens, annotates and closes an audited operation. The
// recorder proper lives elsewhere; until one is installed no operation is
// opened. Two capabilities are optional and found by their own interfaces:
// binding an operation to a session, and telling whether an operation's
// scope (account, workspace, origin, epoch) is still the current one.
//
// Thread-safety: implementations are called from any thread at once.

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::session::title {

struct AgentAuditOperationSpec {
  std::string action{};
  std::string business_target{};
  std::string trigger{};
  std::string system_cause{};
  std::string request_id{};
  std::string actor_id{};
  std::string actor_availability{};
  std::string actor_type{};
  std::string target_type{};
  std::string target_id{};
};

struct AgentAuditOperationScope {
  std::string account_id{};
  std::string workspace_id{};
  std::string origin{};
  std::int64_t epoch = 0;
  bool held = false;
};

struct AgentAuditOperationRef {
  std::string operation_id{};
  std::string event_id{};
  bool replayed = false;  // The recorder saw this request before.
  AgentAuditOperationScope scope{};
};

struct AgentAuditFieldChange {
  std::string field_path{};
  std::string value_kind{};
  std::string availability{};
  std::string value{};
  std::string before_availability{};
  std::string before_value{};
  std::string secret_status{};
};

struct StartedOperation {
  AgentAuditOperationRef ref{};
  bool opened = false;
};

class AgentAuditRecorder {
 public:
  virtual ~AgentAuditRecorder() = default;
  virtual StartedOperation StartOperation(const AgentAuditOperationSpec& spec) = 0;
  // Records "operation.ended"; answers whether it was recorded.
  virtual bool FinishOperation(const AgentAuditOperationRef& ref, const std::string& outcome,
                               const std::string& reason) = 0;
  virtual bool RecordFieldChanges(const AgentAuditOperationRef& ref,
                                  const std::vector<AgentAuditFieldChange>& changes) = 0;
};

// Optional: a recorder that can bind an operation to the session it touches.
class AgentAuditSessionTargetRecorder {
 public:
  virtual ~AgentAuditSessionTargetRecorder() = default;
  virtual void AssociateSessionTarget(const AgentAuditOperationRef& ref, const std::string& session_id) = 0;
};

// Optional: a recorder that can tell whether an operation's scope still holds.
class AgentAuditOperationScopeVerifier {
 public:
  virtual ~AgentAuditOperationScopeVerifier() = default;
  virtual bool OperationScopeCurrent(const AgentAuditOperationRef& ref) = 0;
};

}  // namespace zolt::session::title
