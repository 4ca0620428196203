#include "backend/contract/errors/panic.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/state.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::managedsettings {

void ManagedSettings::AddPolicyChangeObserver(std::function<void()> observer) {
  if (!observer) return;
  const std::unique_lock lock(state_->observers_mu);
  state_->observers.push_back(std::move(observer));
}

void ManagedSettings::NotifyPolicyChanged() {
  std::vector<std::function<void()>> observers;
  {
    const std::shared_lock lock(state_->observers_mu);
    observers = state_->observers;
  }
  for (const auto& observer : observers) {
    // One failing holder of derived state must not keep the others stale, nor
    // end the task that noticed the change.
    try {
      observer();
    } catch (...) {
      CaughtPanic caught = CatchCurrent();
      state_->log.Error("policy change observer failed; the other observers still run", {{"err", caught.value}});
      safego::ReportPanic(caught.value, caught.stack);
    }
  }
}

void ManagedSettings::NotifyEnterprisePolicyChanged() { NotifyPolicyChanged(); }

bool ManagedSettings::ShapeChanged(const std::string& path, const std::string& shape) {
  const std::lock_guard lock(state_->observation_mu);
  auto [it, inserted] = state_->last_shapes.try_emplace(path, shape);
  if (inserted) return false;
  const bool changed = it->second != shape;
  it->second = shape;
  return changed;
}

bool ManagedSettings::ManagedScopeShapeChanged(const std::filesystem::path& path, const ScopeLayer& layer) {
  return ShapeChanged(path.string(), ScopeShape(layer, layer.values));
}

std::filesystem::path ManagedSettings::ObserveManagedScope(const std::filesystem::path& path) {
  const SharedLayer read = ReadSharedAt(path, /*use_cache=*/false);
  if (ShapeChanged(path.string(), read.shape)) NotifyPolicyChanged();
  return read.layer.file.path.empty() ? path : std::filesystem::path(read.layer.file.path);
}

void ManagedSettings::ObserveGovernance() { ObserveManagedScope(ResolveManagedSettingsPath()); }

}  // namespace zolt::managedsettings
