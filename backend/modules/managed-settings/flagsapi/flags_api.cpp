#include "backend/modules/managed-settings/flagsapi/flags_api.h"

#include <utility>

#include "backend/primitives/bindingsafe/boundary.h"

namespace zolt::featureflags {
namespace {

Lock LockFrom(const managedsettings::ListResolution& off, const managedsettings::ListResolution& on) {
  static const std::vector<std::string> kNone;
  return LockFromLists(off.values ? *off.values : kNone, off.source, on.values ? *on.values : kNone,
                       flaglock::ForcedOnEligible);
}

}  // namespace

Lock ManagedPolicy::FlagLock() {
  return LockFrom(policy_.PolicyStringListSource(flaglock::kForcedOffKey),
                  policy_.PolicyStringListSource(flaglock::kForcedOnKey));
}

std::string ManagedPolicy::ModuleHoldingFlagOff(std::string_view name) { return policy_.ModuleHoldingFlagOff(name); }

FeatureFlagsAPI::FeatureFlagsAPI(std::shared_ptr<Flags> flags, admission::Admissions* admissions)
    : svc_(flags ? std::move(flags) : std::make_shared<Flags>(nullptr, nullptr, nullptr, nullptr)),
      admissions_(admissions) {
  svc_->SetOwnValuesHook([this](const FlagValues& values) { PublishOwnValues(values); });
  svc_->PublishOwnValues();
}

FeatureFlagsAPI::~FeatureFlagsAPI() { svc_->SetOwnValuesHook({}); }

std::map<std::string, bool> FeatureFlagsAPI::All() {
  const FlagValues all = svc_->All();
  return {all.begin(), all.end()};
}

bool FeatureFlagsAPI::Get(std::string name) { return svc_->Get(name); }

Result<void> FeatureFlagsAPI::Set(std::string name, bool value) { return svc_->Set(name, value); }

Result<void> FeatureFlagsAPI::ResetToDefaults() { return svc_->ResetToDefaults(); }

void FeatureFlagsAPI::OverrideDefault(std::string name, bool value) { svc_->OverrideDefault(name, value); }

void to_json(nlohmann::json& out, const ReleaseAvailabilityReport& report) {
  out = nlohmann::json{{"enabled", report.enabled},
                       {"status", report.status},
                       {"source", report.source},
                       {"revision", report.revision},
                       {"syncedAt", report.synced_at},
                       {"leaseUntil", report.lease_until},
                       {"features", report.features},
                       {"unavailableReasons", report.unavailable_reasons},
                       {"errorCode", report.error_code}};
}

ReleaseAvailabilityReport FeatureFlagsAPI::ReleaseAvailability() {
  ReleaseAvailabilityReport report;
  bindingsafe::Boundary("FeatureFlagsAPI.ReleaseAvailability", [&] { report = ReleaseAvailabilityReport{}; });
  return report;
}

void FeatureFlagsAPI::SetChangeHook(ChangeHook hook) { svc_->SetChangeHook(std::move(hook)); }

shell::bindings::TypeDescription<FeatureFlagsAPI> FeatureFlagsAPI::Describe() {
  using shell::bindings::Method;
  return {"FeatureFlagsAPI",
          {Method<&FeatureFlagsAPI::All>("All"), Method<&FeatureFlagsAPI::Get>("Get"),
           Method<&FeatureFlagsAPI::Set>("Set"), Method<&FeatureFlagsAPI::ResetToDefaults>("ResetToDefaults"),
           Method<&FeatureFlagsAPI::OverrideDefault>("OverrideDefault"),
           Method<&FeatureFlagsAPI::ReleaseAvailability>("ReleaseAvailability")}};
}

// Runs under the service's write lock: it must not call back into it.
void FeatureFlagsAPI::PublishOwnValues(const FlagValues& values) {
  if (admissions_ == nullptr) return;
  admissions_->PublishLocalOperationSource(EnsureOperationSource(&values), values);
}

std::shared_ptr<admission::LocalOperationSource> FeatureFlagsAPI::EnsureOperationSource(const FlagValues* values) {
  std::call_once(operation_once_, [&] {
    operation_source_ = admissions_->NewLocalOperationSource(values ? *values : svc_->OwnValues());
  });
  return operation_source_;
}

FlagAdmissionFunc FeatureFlagsAPI::OperationAdmission(std::string flag, std::string module) {
  if (admissions_ == nullptr) return {};
  return [this, flag = std::move(flag), module = std::move(module)](
             const ctx::Context& context, std::string_view tool,
             const FlagCheck& check2) -> Result<admission::AdmissionHandle> {
    const managedsettings::ModuleReceipt receipt = admissions_->policy().ModuleDecision(module);
    return admissions_->RegisterOperation(
        context, receipt, EnsureOperationSource(nullptr), flag, tool,
        [flag, check2](const admission::OperationPolicy& policy, bool value) -> std::optional<Error> {
          const Lock lock = LockFrom(policy.StringListSource(flaglock::kForcedOffKey),
                                     policy.StringListSource(flaglock::kForcedOnKey));
          std::string reason;
          if (const flaglock::Resolution forced = lock.Resolve(flag); forced.locked) {
            if (!forced.value) reason = lock.OffScope() == "enterprise" ? "org-disabled" : "managed-disabled";
          } else if (!value) {
            reason = "user-off";
          }
          if (check2) return check2(policy, reason);
          if (reason.empty()) return std::nullopt;
          return admission::Refusal(reason, flag);
        });
  };
}

std::shared_ptr<FeatureFlagsAPI> NewFeatureFlagsAPI(const std::filesystem::path& agent_home,
                                                    managedsettings::ManagedSettings& policy,
                                                    admission::Admissions* admissions) {
  auto flags = std::make_shared<Flags>(std::make_shared<FileStore>(agent_home / "desktop" / "feature_flags.json"),
                                       std::make_shared<ManagedPolicy>(policy), std::make_shared<Sink>(), nullptr);
  return std::make_shared<FeatureFlagsAPI>(std::move(flags), admissions);
}

std::function<std::string()> FlagGate(FeatureFlagsAPI* api, std::string name) {
  if (api == nullptr) return {};
  return [svc = api->service(), name = std::move(name)] {
    const Lock lock = svc->policy()->FlagLock();
    return svc->DecisionWith(name, lock.OffScope(), lock).reason;
  };
}

void InstallChangeHooks(FeatureFlagsAPI* api, ChangeCallbacks callbacks) {
  if (api == nullptr) return;
  api->SetChangeHook([callbacks = std::move(callbacks)](std::string_view name, bool) {
    auto it = callbacks.find(name);
    if (it == callbacks.end()) return;
    for (const auto& callback : it->second) {
      if (callback) callback();
    }
  });
}

}  // namespace zolt::featureflags
