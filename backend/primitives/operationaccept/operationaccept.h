#pragma once
// Carries an operation's admission (granted by the policy module) inside a
// cancellation context, so that code deep in a call chain commits its final
// effect only while the admission still holds.

#include <functional>
#include <memory>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::operationaccept {

// What a commit attempt amounts to.
struct CommitOutcome {
  bool committed = false;  // The action ran.
  Result<void> result;     // The action's result when it ran, else the refusal.
};

using CommitAction = std::function<Result<void>()>;

// An operation's admission. Implemented by the policy module.
// Thread-safety: every method may be called from any thread.
class Admission {
 public:
  virtual ~Admission() = default;
  // A context that ends when the admission ends (revoked or released).
  virtual ctx::Context Done() const = 0;
  // Ends the admission.
  virtual void Release() = 0;
  // Runs `action` only while the operation is still admitted, holding the
  // admission's lock around it so no revocation interleaves; once revoked it
  // answers the refusal without running it. May block while another commit of
  // the same admission runs.
  virtual CommitOutcome TryCommit(const CommitAction& action) = 0;
};

// A context derived from `parent` that carries `admission` (shared by every
// context derived from the result and by the policy module that granted it).
ctx::Context WithAdmission(const ctx::Context& parent, std::shared_ptr<Admission> admission);

// The admission `context` carries, or null.
std::shared_ptr<Admission> FromContext(const ctx::Context& context);

// The carried admission's TryCommit; without one, runs `action` at once and
// answers {true, its result}.
CommitOutcome TryCommit(const ctx::Context& context, const CommitAction& action);

// The refusal when the carried admission was revoked; success otherwise, also
// when the context carries no admission. Runs nothing.
Result<void> Check(const ctx::Context& context);

}  // namespace zolt::operationaccept
