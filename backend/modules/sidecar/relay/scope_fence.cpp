#include "backend/modules/sidecar/relay/scope_fence.h"

#include <any>
#include <utility>

namespace zolt::sidecar::relay {
namespace {
// Its address is the key of the fence among a context's values.
const char kFenceKey = 0;
}  // namespace

ctx::Context WithOperationScopeFence(const ctx::Context& parent, OperationScopeFence fence) {
  return ctx::WithValue(parent, &kFenceKey, std::move(fence));
}

bool OperationScopeFenceCurrent(const ctx::Context& context) {
  const std::any* value = context.Value(&kFenceKey);
  if (value == nullptr) return true;
  const auto* fence = std::any_cast<OperationScopeFence>(value);
  return fence == nullptr || !*fence || (*fence)();
}

}  // namespace zolt::sidecar::relay
