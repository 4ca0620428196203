#include "backend/primitives/operationaccept/operationaccept.h"

#include <any>

namespace zolt::operationaccept {
namespace {

// Its address is the private context key.
const char kAdmissionKey = 0;

}  // namespace

ctx::Context WithAdmission(const ctx::Context& parent, std::shared_ptr<Admission> admission) {
  return ctx::WithValue(parent, &kAdmissionKey, std::move(admission));
}

std::shared_ptr<Admission> FromContext(const ctx::Context& context) {
  const std::any* value = context.Value(&kAdmissionKey);
  if (value == nullptr) return nullptr;
  const auto* admission = std::any_cast<std::shared_ptr<Admission>>(value);
  return admission == nullptr ? nullptr : *admission;
}

CommitOutcome TryCommit(const ctx::Context& context, const CommitAction& action) {
  if (const std::shared_ptr<Admission> admission = FromContext(context)) return admission->TryCommit(action);
  return {true, action()};
}

Result<void> Check(const ctx::Context& context) {
  return TryCommit(context, [] { return Ok(); }).result;
}

}  // namespace zolt::operationaccept
