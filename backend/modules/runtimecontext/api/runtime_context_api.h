#pragma once
// The page's road to the runtime configuration text: AgentContext answers the
// standing context the page hands the agent with its turns. The snapshot
// function is installed at boot, once the runtime report exists; before that
// the text is empty.
//
//   auto api = std::make_shared<RuntimeContextAPI>();
//   api->SetSnapshotProvider([&report](const ctx::Context& c) { return report.Snapshot(c); });
//   std::string text = api->AgentContext();
//
// Any thread; AgentContext may run concurrently with itself and the setter.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/modules/runtimecontext/report/snapshot.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::runtimecontext {

class RuntimeContextAPI {
 public:
  using SnapshotFn = std::function<Snapshot(const ctx::Context&)>;

  RuntimeContextAPI() = default;
  RuntimeContextAPI(const RuntimeContextAPI&) = delete;
  RuntimeContextAPI& operator=(const RuntimeContextAPI&) = delete;

  // Replaces the snapshot function; an empty one leaves the text empty.
  void SetSnapshotProvider(SnapshotFn provider);
  // The ambient rendering of a snapshot read with a background context, or ""
  // without a snapshot function.
  std::string AgentContext() const;

  // The type "RuntimeContextAPI" and AgentContext, for the binding registry.
  static shell::bindings::TypeDescription<RuntimeContextAPI> Describe();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const SnapshotFn> provider_;  // Guarded by mu_; read once per call.
};

}  // namespace zolt::runtimecontext
