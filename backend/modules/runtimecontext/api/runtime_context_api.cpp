#include "backend/modules/runtimecontext/api/runtime_context_api.h"

#include <utility>

#include "shell/bindings/describe.h"

namespace zolt::runtimecontext {

void RuntimeContextAPI::SetSnapshotProvider(SnapshotFn provider) {
  std::shared_ptr<const SnapshotFn> next;
  if (provider) next = std::make_shared<const SnapshotFn>(std::move(provider));
  const std::lock_guard lock(mu_);
  provider_ = std::move(next);
}

std::string RuntimeContextAPI::AgentContext() const {
  std::shared_ptr<const SnapshotFn> provider;
  {
    const std::lock_guard lock(mu_);
    provider = provider_;
  }
  if (provider == nullptr) return {};
  return Render((*provider)(ctx::Context::Background()), /*on_request=*/false);
}

shell::bindings::TypeDescription<RuntimeContextAPI> RuntimeContextAPI::Describe() {
  using shell::bindings::Method;
  return {"RuntimeContextAPI", {Method<&RuntimeContextAPI::AgentContext>("AgentContext")}};
}

}  // namespace zolt::runtimecontext
