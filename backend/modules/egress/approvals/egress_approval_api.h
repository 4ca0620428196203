#pragma once
// The page's side of egress approvals: a presenter installed into the broker
// that turns each question into the page event "egress:approval:request" and
// each outcome into the audit event "egress_approval_resolved" and the page
// event "egress:approval:resolved", and the bound object with which the page
// answers and lists the open questions.
//
//   auto api = NewEgressApprovalAPI(broker);        // broker may be null
//   api->SetContext(shell_context);                 // once the window exists
//
// Thread-safety: any thread. Prompt and settled callbacks arrive on the
// proxy's connection tasks.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modules/egress/approvals/broker.h"
#include "shell/bindings/describe.h"

namespace zolt::shell::runtime {
struct Context;
}

namespace zolt::egress {

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Prompt(const EgressApprovalRequest& request) = 0;
  virtual void SetContext(std::shared_ptr<const shell::runtime::Context> context) = 0;
  virtual void Settled(const EgressApprovalResolution& resolution) = 0;
};

// Emits to the page through the window shell's context. Page events before
// the context is set are dropped; the audit is recorded regardless.
class PavixEmitter final : public Emitter {
 public:
  void Prompt(const EgressApprovalRequest& request) override;
  void SetContext(std::shared_ptr<const shell::runtime::Context> context) override;
  void Settled(const EgressApprovalResolution& resolution) override;

 private:
  std::shared_ptr<const shell::runtime::Context> Context() const;
  mutable std::mutex mu_;
  std::shared_ptr<const shell::runtime::Context> context_;  // Guarded by mu_.
};

// The broker's host as the page sees it; `broker` may be null (no egress
// proxy in this run): then nothing is pending and answers fail with "egress
// approval broker unavailable".
class BrokerHost final : public Host {
 public:
  explicit BrokerHost(std::shared_ptr<Host> broker) : broker_(std::move(broker)) {}
  std::vector<EgressApprovalRequest> PendingEgressApprovals() override;
  Result<void> ResolveEgressApproval(std::string_view id, std::string_view action) override;
  void SetEgressApprovalPresenter(PromptFunc prompt, ResolvedFunc settled) override;

 private:
  std::shared_ptr<Host> broker_;
};

class EgressApprovalService {
 public:
  EgressApprovalService(std::shared_ptr<Host> host, std::shared_ptr<Emitter> emitter)
      : host_(std::move(host)), emitter_(std::move(emitter)) {}
  Result<void> Resolve(std::string_view id, std::string_view action);
  std::vector<EgressApprovalRequest> Pending();
  // Hands the context to the emitter and installs (or replaces) the presenter.
  void SetContext(std::shared_ptr<const shell::runtime::Context> context);

 private:
  const std::shared_ptr<Host> host_;
  const std::shared_ptr<Emitter> emitter_;
};

class EgressApprovalAPI {
 public:
  explicit EgressApprovalAPI(std::shared_ptr<EgressApprovalService> service) : service_(std::move(service)) {}

  // --- Bound ---
  Result<void> Resolve(std::string id, std::string action);
  Result<std::vector<EgressApprovalRequest>> Pending();
  static shell::bindings::TypeDescription<EgressApprovalAPI> Describe();

  // --- For the app host, once the window exists ---
  void SetContext(std::shared_ptr<const shell::runtime::Context> context);

 private:
  std::shared_ptr<EgressApprovalService> service_;
};

// The bound object over `broker` (null: none in this run) with the page
// emitter.
std::shared_ptr<EgressApprovalAPI> NewEgressApprovalAPI(std::shared_ptr<Host> broker);

}  // namespace zolt::egress
