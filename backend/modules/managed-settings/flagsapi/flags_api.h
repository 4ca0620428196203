#pragma once
// The bound object through which the page reads and changes feature flags,
// and the handle through which the rest of the program consults them: gates
// for single flags, callbacks run when a flag changes, and the admission of
// long operations that depend on a flag.
//
//   auto flags = NewFeatureFlagsAPI(agent_home, policy, &admissions);
//   auto gate = FlagGate(flags.get(), "computerUse");          // "" when on, else the reason
//   InstallChangeHooks(flags.get(), {{"browserPane", {converge}}});
//   auto admit = flags->OperationAdmission("browserPane", "browser-pane");
//   TRY(auto admission, admit(ctx, "navigate", nullptr));
//
// Thread-safety: any thread; the flag service's locks serialise the calls.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/modules/managed-settings/admission/admission.h"
#include "backend/modules/managed-settings/flags/flags.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "shell/bindings/describe.h"

namespace zolt::featureflags {

// The flags' policy over the policy core: the forced lists by the string-list
// precedence (managed file, then the enterprise enforced layer), read afresh
// on every call, and the module hold.
class ManagedPolicy final : public Policy {
 public:
  explicit ManagedPolicy(managedsettings::ManagedSettings& policy) : policy_(policy) {}
  Lock FlagLock() override;
  std::string ModuleHoldingFlagOff(std::string_view name) override;

 private:
  managedsettings::ManagedSettings& policy_;
};

// A refusal of the caller's own, given the flag's reason ("managed-disabled",
// "org-disabled", "user-off" or empty).
using FlagCheck =
    std::function<std::optional<Error>(const admission::OperationPolicy& policy, std::string_view reason)>;
using FlagAdmissionFunc = std::function<Result<admission::AdmissionHandle>(
    const ctx::Context& context, std::string_view tool, const FlagCheck& check)>;

// What the page reads of remotely released features. Times are RFC 3339,
// empty when none; "features" and "unavailableReasons" are keyed by feature.
struct ReleaseAvailabilityReport {
  bool enabled = false;
  std::string status = "disabled";
  std::string source{};
  std::uint64_t revision = 0;
  std::string synced_at{};
  std::string lease_until{};
  std::map<std::string, bool> features{};
  std::map<std::string, std::string> unavailable_reasons{};
  std::string error_code{};

  bool operator==(const ReleaseAvailabilityReport&) const = default;
};

void to_json(nlohmann::json& out, const ReleaseAvailabilityReport& report);

class FeatureFlagsAPI {
 public:
  // Wraps `flags` (null: a service over memory and the open policy) and feeds
  // its own values to operation admission when `admissions` is given, which
  // must outlive this object.
  FeatureFlagsAPI(std::shared_ptr<Flags> flags, admission::Admissions* admissions);
  ~FeatureFlagsAPI();
  FeatureFlagsAPI(const FeatureFlagsAPI&) = delete;
  FeatureFlagsAPI& operator=(const FeatureFlagsAPI&) = delete;

  // --- Bound ---
  std::map<std::string, bool> All();
  bool Get(std::string name);
  Result<void> Set(std::string name, bool value);
  Result<void> ResetToDefaults();
  void OverrideDefault(std::string name, bool value);
  // Nothing in this build releases features remotely, so the report is the
  // switched-off one.
  ReleaseAvailabilityReport ReleaseAvailability();
  static shell::bindings::TypeDescription<FeatureFlagsAPI> Describe();

  // --- For the wiring ---
  void SetChangeHook(ChangeHook hook);
  const std::shared_ptr<Flags>& service() const { return svc_; }
  // The admission function of a long operation that depends on `flag` of
  // `module`; empty without admissions.
  FlagAdmissionFunc OperationAdmission(std::string flag, std::string module);

 private:
  void PublishOwnValues(const FlagValues& values);
  std::shared_ptr<admission::LocalOperationSource> EnsureOperationSource(const FlagValues* values);

  std::shared_ptr<Flags> svc_;
  admission::Admissions* admissions_;
  std::once_flag operation_once_;
  std::shared_ptr<admission::LocalOperationSource> operation_source_;  // Set once under operation_once_.
};

// The flags API over `desktop/feature_flags.json` of `agent_home`, the
// policy core and the flag audit.
std::shared_ptr<FeatureFlagsAPI> NewFeatureFlagsAPI(const std::filesystem::path& agent_home,
                                                    managedsettings::ManagedSettings& policy,
                                                    admission::Admissions* admissions);

// A gate for one flag: each call answers the flag's off reason afresh
// ("module-off", "org-disabled", "managed-disabled", "user-off"), or empty
// when it is on. Empty without an object.
std::function<std::string()> FlagGate(FeatureFlagsAPI* api, std::string name);

using ChangeCallbacks = std::map<std::string, std::vector<std::function<void()>>, std::less<>>;
// Installs as the change hook a function that runs, for each change, every
// present callback listed under the changed flag, in order. Replaces an
// earlier hook; nothing without an object.
void InstallChangeHooks(FeatureFlagsAPI* api, ChangeCallbacks callbacks);

}  // namespace zolt::featureflags
