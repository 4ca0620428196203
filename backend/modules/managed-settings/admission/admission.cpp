#include "backend/modules/managed-settings/admission/admission.h"

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/modules/managed-settings/service/resolve.h"

namespace zolt::admission {

using managedsettings::ManagedSettings;
using managedsettings::ModuleObservation;
using managedsettings::ModuleReceipt;
using managedsettings::ObservationScope;
using managedsettings::Json;

const Error ErrAdmissionClosed = errors::New("STALE_OWNER_COMMIT: operation admission closed");

std::string OperationRefusal::Text() const {
  return fmt::format("operation closed by {} ({}): {}", reason, key, ErrAdmissionClosed.Text());
}

Error Refusal(std::string reason, std::string key) {
  return errors::Make<OperationRefusal>(std::move(reason), std::move(key));
}

namespace {

std::optional<Json> MemberOf(const Json& values, std::string_view key) {
  if (!values.is_object()) return std::nullopt;
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return *it;
}

}  // namespace

OperationPolicy::BoolValue OperationPolicy::BoolSource(std::string_view key) const {
  if (auto value = MemberOf(observation_.managed_values, key); value && value->is_boolean()) {
    return {value->get<bool>(), "managed", true};
  }
  if (observation_.enterprise_values) {
    if (auto value = MemberOf(*observation_.enterprise_values, key); value && value->is_boolean()) {
      return {value->get<bool>(), "enterprise", true};
    }
  }
  return {};
}

managedsettings::ListResolution OperationPolicy::StringListSource(std::string_view key) const {
  std::optional<Json> enforced;
  if (observation_.enterprise_values) enforced = MemberOf(*observation_.enterprise_values, key);
  return managedsettings::StringListValues(MemberOf(observation_.managed_values, key), enforced);
}

// --- State, all guarded by the observation lock ---

struct OperationScope;

class LocalOperationSource {
 public:
  std::map<std::string, bool, std::less<>> values;
  std::set<OperationScope*> scopes;
};

struct OperationKey {
  const LocalOperationSource* source = nullptr;
  std::string flag;
  std::string module;
  std::string tool;
  auto operator<=>(const OperationKey&) const = default;
};

struct OperationScope {
  const ObservationScope* owner = nullptr;
  OperationKey key;
  std::shared_ptr<LocalOperationSource> source;
  Check check;
  ctx::Cancelable context{ctx::WithCancel(ctx::Context::Background())};
  std::optional<Error> refusal;
  int refs = 0;
};

struct Admissions::Core {
  explicit Core(ManagedSettings& policy) : policy(policy) {}
  ManagedSettings& policy;
  std::map<const ObservationScope*, std::map<OperationKey, std::shared_ptr<OperationScope>>> operations;

  // Re-checks a scope against its observation scope's newest observation.
  void RecheckLocked(OperationScope& scope) const {
    if (scope.refusal) return;
    const std::shared_ptr<const ModuleObservation> observation = ManagedSettings::CurrentObservationLocked(*scope.owner);
    std::optional<Error> refusal;
    if (!observation || !observation->profile.ModuleEnabled(scope.key.module)) {
      refusal = Refusal("module-off", "featureProfile");
    } else if (scope.check) {
      bool value = true;
      if (scope.source) {
        auto it = scope.source->values.find(scope.key.flag);
        value = it != scope.source->values.end() && it->second;
      }
      refusal = scope.check(OperationPolicy(*observation), value);
    }
    if (!refusal) return;
    scope.refusal = refusal;
    scope.context.cancel(*refusal);
  }

  void RecheckObservationLocked(const ObservationScope& owner) {
    auto it = operations.find(&owner);
    if (it == operations.end()) return;
    for (auto& [key, scope] : it->second) RecheckLocked(*scope);
  }
};

namespace {

class Operation final : public operationaccept::Admission, public std::enable_shared_from_this<Operation> {
 public:
  Operation(std::shared_ptr<Admissions::Core> core, std::shared_ptr<OperationScope> scope,
            std::shared_ptr<Operation> parent, ctx::Context caller)
      : core_(std::move(core)),
        scope_(std::move(scope)),
        parent_(std::move(parent)),
        caller_(std::move(caller)),
        context_(ctx::WithCancel(scope_->context.context)) {}

  ctx::Context Done() const override { return context_.context; }

  operationaccept::CommitOutcome TryCommit(const operationaccept::CommitAction& action) override {
    operationaccept::CommitOutcome outcome;
    core_->policy.WithObservationLock([&] {
      if (std::optional<Error> refusal = RefusalLocked()) {
        outcome = {false, Fail(*refusal)};
        return;
      }
      outcome = {true, action()};
    });
    return outcome;
  }

  void Release() override {
    std::call_once(release_once_, [this] { ReleaseOnce(); });
  }

  // The first refusal up the chain: the scope's, a parent's, the caller's
  // context's end, or the release.
  std::optional<Error> RefusalLocked() const {
    if (scope_->refusal) return scope_->refusal;
    if (parent_) {
      if (std::optional<Error> refusal = parent_->RefusalLocked()) return refusal;
    }
    if (std::optional<Error> err = caller_.Err()) return err;
    if (released_) return ErrAdmissionClosed;
    return std::nullopt;
  }

  const std::shared_ptr<Admissions::Core>& core() const { return core_; }
  const std::shared_ptr<Operation>& parent() const { return parent_; }
  bool owns_parent = false;  // Guarded by the observation lock.

  // Keeps the stop function of an after-callback; runs it at once when the
  // operation was released meanwhile.
  void AddStop(std::function<bool()> stop) {
    {
      const std::lock_guard lock(stops_mu_);
      if (!stopped_) {
        stops_.push_back(std::move(stop));
        return;
      }
    }
    stop();
  }

 private:
  void ReleaseOnce() {
    bool release_parent = false;
    core_->policy.WithObservationLock([&] {
      released_ = true;
      context_.cancel(ErrAdmissionClosed);
      if (--scope_->refs == 0) {
        auto owner = core_->operations.find(scope_->owner);
        if (owner != core_->operations.end()) {
          auto it = owner->second.find(scope_->key);
          if (it != owner->second.end() && it->second == scope_) owner->second.erase(it);
          if (owner->second.empty()) core_->operations.erase(owner);
        }
        if (scope_->source) scope_->source->scopes.erase(scope_.get());
        scope_->context.cancel(ErrAdmissionClosed);
      }
      release_parent = owns_parent;
    });
    std::vector<std::function<bool()>> stops;
    {
      const std::lock_guard lock(stops_mu_);
      stopped_ = true;
      stops.swap(stops_);
    }
    for (const auto& stop : stops) stop();
    if (release_parent && parent_) parent_->Release();
  }

  std::shared_ptr<Admissions::Core> core_;
  std::shared_ptr<OperationScope> scope_;
  std::shared_ptr<Operation> parent_;
  ctx::Context caller_;
  ctx::Cancelable context_;
  bool released_ = false;  // Guarded by the observation lock.
  std::once_flag release_once_;
  std::mutex stops_mu_;
  std::vector<std::function<bool()>> stops_;  // Guarded by stops_mu_.
  bool stopped_ = false;                      // Guarded by stops_mu_.
};

}  // namespace

Admissions::Admissions(ManagedSettings& policy) : policy_(policy), core_(std::make_shared<Core>(policy)) {
  policy_.SetObservationPublishedHook(
      [core = core_.get()](const ObservationScope& scope) { core->RecheckObservationLocked(scope); });
}

Admissions::~Admissions() { policy_.SetObservationPublishedHook({}); }

Result<AdmissionHandle> Admissions::RegisterOperation(const ctx::Context& context, const ModuleReceipt& receipt,
                                                      const std::shared_ptr<LocalOperationSource>& source,
                                                      std::string_view flag, std::string_view tool, Check check) {
  std::shared_ptr<Operation> parent;
  if (AdmissionHandle carried = operationaccept::FromContext(context)) {
    parent = std::dynamic_pointer_cast<Operation>(carried);
    if (!parent || parent->core() != core_) return Fail(ErrAdmissionClosed);
  }
  std::optional<Error> failure;
  std::shared_ptr<Operation> operation;
  policy_.WithObservationLock([&] {
    if (receipt.scope == nullptr || !receipt.observation) {
      failure = ErrAdmissionClosed;
      return;
    }
    const ModuleReceipt now{ManagedSettings::CurrentObservationLocked(*receipt.scope), receipt.scope, receipt.module};
    if (!now.Continues(receipt)) {
      failure = Refusal("module-off", "featureProfile");
      return;
    }
    if (std::optional<Error> err = context.Err()) {
      failure = err;
      return;
    }
    if (parent) {
      if (std::optional<Error> refusal = parent->RefusalLocked()) {
        failure = refusal;
        return;
      }
    }
    OperationKey key{source.get(), std::string(flag), receipt.module, std::string(tool)};
    auto& scopes = core_->operations[receipt.scope];
    std::shared_ptr<OperationScope> scope;
    if (auto it = scopes.find(key); it != scopes.end() && !it->second->refusal) scope = it->second;
    if (!scope) {
      auto fresh = std::make_shared<OperationScope>();
      fresh->owner = receipt.scope;
      fresh->key = key;
      fresh->source = source;
      fresh->check = std::move(check);
      core_->RecheckLocked(*fresh);
      if (fresh->refusal) {
        failure = fresh->refusal;
        fresh->context.cancel();
        if (scopes.empty()) core_->operations.erase(receipt.scope);
        return;
      }
      scopes.insert_or_assign(key, fresh);
      if (source) source->scopes.insert(fresh.get());
      scope = std::move(fresh);
    }
    ++scope->refs;
    operation = std::make_shared<Operation>(core_, scope, parent, context);
  });
  if (failure) return Fail(*failure);
  // Ending the caller's context, or the parent's, releases the operation; the
  // release runs on a task of its own, never under the lock.
  operation->AddStop(ctx::AfterFunc(context, [operation] { operation->Release(); }));
  if (parent) operation->AddStop(ctx::AfterFunc(parent->Done(), [operation] { operation->Release(); }));
  return AdmissionHandle(operation);
}

Result<AdmissionHandle> Admissions::OwnOperationParent(const AdmissionHandle& admission) {
  auto operation = std::dynamic_pointer_cast<Operation>(admission);
  if (!operation || operation->core() != core_) return Fail(ErrAdmissionClosed);
  bool ok = false;
  policy_.WithObservationLock([&] {
    if (!operation->parent() || operation->owns_parent || operation->RefusalLocked()) return;
    operation->owns_parent = true;
    ok = true;
  });
  if (!ok) return Fail(ErrAdmissionClosed);
  return admission;
}

std::shared_ptr<LocalOperationSource> Admissions::NewLocalOperationSource(
    std::map<std::string, bool, std::less<>> values) {
  auto source = std::make_shared<LocalOperationSource>();
  source->values = std::move(values);
  return source;
}

void Admissions::PublishLocalOperationSource(const std::shared_ptr<LocalOperationSource>& source,
                                             std::map<std::string, bool, std::less<>> values) {
  if (!source) return;
  policy_.WithObservationLock([&] {
    source->values = std::move(values);
    for (OperationScope* scope : source->scopes) core_->RecheckLocked(*scope);
  });
}

Result<AdmissionFunc> Admissions::BooleanOperationAdmission(std::string module, std::string switch_key,
                                                            const SwitchSubscription& subscribe) {
  std::shared_ptr<LocalOperationSource> source = NewLocalOperationSource();
  TRY(subscribe([this, source, switch_key](bool value) {
    PublishLocalOperationSource(source, {{switch_key, value}});
  }));
  return AdmissionFunc([this, source, module = std::move(module),
                        switch_key = std::move(switch_key)](const ctx::Context& context) -> Result<AdmissionHandle> {
    return RegisterOperation(context, policy_.ModuleDecision(module), source, switch_key, switch_key,
                             [switch_key](const OperationPolicy&, bool value) -> std::optional<Error> {
                               if (value) return std::nullopt;
                               return Refusal("user-off", switch_key);
                             });
  });
}

}  // namespace zolt::admission
