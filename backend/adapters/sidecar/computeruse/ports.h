#pragma once
// What the computer-use feature installs into the supervisor: the control
// indicator's port, the window-scope port, the audit hook and the entry gate.
// Every operation is optional; an empty one is not called, so a supervisor
// with nothing installed prepares and observes as usual and shows nothing.
// The supervisor calls them with none of its locks held (the window
// operations under the consumer's own window mutex).

#include <functional>
#include <string>
#include <vector>

#include "backend/adapters/sidecar/computeruse/contract.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar::computeruse {

// Whom the indicator shows: the request's presentation id, session and
// operation, and the producer id of the engine spawn that granted the permit.
struct ComputerUsePresentationOwner {
  std::string id{};
  std::string session{};
  std::string operation{};
  std::string generation{};
  bool operator==(const ComputerUsePresentationOwner&) const = default;
};

struct ComputerUsePresentationPort {
  // Once, before a new consumer's first exchange; an error aborts the prepare.
  std::function<Result<void>(const ComputerUsePresentationOwner&)> prepare{};
  // After every exchange while the consumer is current; an error revokes.
  std::function<Result<void>(const ComputerUsePresentationOwner&, bool active, bool unconfirmed)> observe{};
  // Once, when the consumer is finished; `confirmed` only when nothing stays active.
  std::function<void(const ComputerUsePresentationOwner&, bool confirmed)> release{};
};

struct ComputerUseWindowScopePort {
  // Hide the windows outside these apps.
  std::function<void(const std::vector<std::string>& apps)> activated{};
  // Show again what `activated` hid.
  std::function<void()> ended{};
};

// Receives each accepted fact once, in sequence order.
using ComputerUseAudit = std::function<void(const ComputerUseFact&)>;
// The feature's own admission of host and sandbox; its error is passed on unchanged.
using ComputerUseEntryGate = std::function<Result<void>()>;

}  // namespace zolt::sidecar::computeruse
