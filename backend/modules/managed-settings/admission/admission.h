#pragma once
// Operation admission: a long operation is tested against policy when it
// starts and is stopped as soon as a later policy change would have refused
// it. A feature registers the operation with the module receipt it took, an
// optional local source of switch values (the user's flags, a pre-switch), a
// flag and tool name and a check; it gets an admission handle to carry in its
// contexts. Every later module observation and every publication into the
// local source re-checks the registered operations; a refusal ends their
// contexts at once and refuses every later commit.
//
//   Admissions admissions(policy);
//   TRY(auto admission, admissions.RegisterOperation(ctx, policy.ModuleDecision("browser-pane"), source,
//                                                    "browserPane", "navigate", check));
//   auto work = operationaccept::WithAdmission(ctx, admission);
//   ... operationaccept::TryCommit(work, [&] { return WriteResult(); });
//   admission->Release();
//
// Thread-safety: any thread. Registrations, re-checks, commits, releases and
// publications serialise on the policy core's observation lock; checks and
// commit functions run under it and must not take it again (no module
// decisions, governed value reads, registrations, releases or commits).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/operationaccept/operationaccept.h"

namespace zolt::admission {

// "STALE_OWNER_COMMIT: operation admission closed". Every refusal wraps it.
extern const Error ErrAdmissionClosed;

// A policy refusal of an operation: "operation closed by <reason> (<key>):
// STALE_OWNER_COMMIT: operation admission closed". Find it with errors::As.
struct OperationRefusal final : ErrorNode {
  OperationRefusal(std::string reason, std::string key) : reason(std::move(reason)), key(std::move(key)) {}
  std::string reason;  // "module-off", "managed-disabled", "org-disabled", "user-off", or a check's own.
  std::string key;     // The policy key or flag that refused; "featureProfile" for "module-off".
  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&ErrAdmissionClosed, 1}; }
};
Error Refusal(std::string reason, std::string key);

// What a check sees: the frozen values of the observation that triggered it,
// never the live files.
class OperationPolicy {
 public:
  explicit OperationPolicy(const managedsettings::ModuleObservation& observation) : observation_(observation) {}
  struct BoolValue {
    bool value = false;
    std::string source;  // "managed" or "enterprise".
    bool found = false;
  };
  BoolValue BoolSource(std::string_view key) const;
  managedsettings::ListResolution StringListSource(std::string_view key) const;

 private:
  const managedsettings::ModuleObservation& observation_;
};

// A refusal, or nullopt to admit. `switch_value` is the local source's value
// of the operation's flag (true without a source).
using Check = std::function<std::optional<Error>(const OperationPolicy& policy, bool switch_value)>;

// Switch values that are not policy but feed admission. Opaque; its state is
// guarded by the observation lock.
class LocalOperationSource;

using AdmissionHandle = std::shared_ptr<operationaccept::Admission>;
using AdmissionFunc = std::function<Result<AdmissionHandle>(const ctx::Context& context)>;
// Subscribes `publish` to a switch: it is called with the current value and
// with every later one.
using SwitchSubscription = std::function<Result<void>(std::function<void(bool value)> publish)>;

class Admissions {
 public:
  // Hears every module observation of `policy`, which must outlive this
  // object and every admission it hands out.
  explicit Admissions(managedsettings::ManagedSettings& policy);
  ~Admissions();
  Admissions(const Admissions&) = delete;
  Admissions& operator=(const Admissions&) = delete;

  managedsettings::ManagedSettings& policy() const { return policy_; }

  // Errors: ErrAdmissionClosed (receipt without observation, a context
  // carrying an admission of another kind); Refusal("module-off",
  // "featureProfile") when the module was switched off since the receipt;
  // the context's error when it has ended; the parent's refusal; the check's
  // refusal.
  Result<AdmissionHandle> RegisterOperation(const ctx::Context& context, const managedsettings::ModuleReceipt& receipt,
                                            const std::shared_ptr<LocalOperationSource>& source, std::string_view flag,
                                            std::string_view tool, Check check);
  // Makes `admission` release its parent when released; ErrAdmissionClosed
  // for an admission not made here, without parent, owned already or refused.
  Result<AdmissionHandle> OwnOperationParent(const AdmissionHandle& admission);

  std::shared_ptr<LocalOperationSource> NewLocalOperationSource(std::map<std::string, bool, std::less<>> values = {});
  // Replaces the source's values and re-checks every operation on it.
  void PublishLocalOperationSource(const std::shared_ptr<LocalOperationSource>& source,
                                   std::map<std::string, bool, std::less<>> values);

  // The admission of one boolean switch that is not a feature flag: refused
  // "user-off" (key: the switch) while the switch is off, "module-off" while
  // `module` is off. The subscription's error when it fails.
  Result<AdmissionFunc> BooleanOperationAdmission(std::string module, std::string switch_key,
                                                  const SwitchSubscription& subscribe);

  struct Core;

 private:
  managedsettings::ManagedSettings& policy_;
  std::shared_ptr<Core> core_;
};

}  // namespace zolt::admission
