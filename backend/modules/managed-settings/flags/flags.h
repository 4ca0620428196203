#pragma once
// The program's named on/off switches: a built-in default per flag, the
// user's overrides kept in `desktop/feature_flags.json`, run-time default
// replacements from the wiring, the lists by which policy forces flags off
// (or, for eligible flags, on), and the module that can hold a flag off.
//
//   auto flags = std::make_shared<Flags>(std::make_shared<FileStore>(home / "desktop/feature_flags.json"),
//                                        policy, std::make_shared<Sink>(), nullptr);
//   if (flags->Get("browserPane")) ...
//   TRY(flags->Set("marketRecall", true));      // refused while policy pins the flag
//   flags->SetChangeHook([](std::string_view name, bool on) { ... });
//
// Thread-safety: every method may be called from any thread. Policy reads
// run before the service's lock is taken; audit events and the change hook
// run after it is released; the own-values hook runs while it is held and
// must not call back into the service. A change hook must not call Set or
// ResetToDefaults.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "backend/adapters/fsio/state_file.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/flaglock/flaglock.h"

namespace zolt::featureflags {

// The version written to feature_flags.json.
inline constexpr std::int64_t kFlagFileVersion = 5;
inline constexpr std::int64_t kFlagFileLimit = 262144;

// "feature flag is locked by managed policy": wrapped into every Set that a
// forced list refuses; test with errors::Is.
extern const Error ErrFlagLocked;

struct FlagRow {
  std::string_view name;
  bool default_on;
};
// The 53 flags in their fixed order.
std::span<const FlagRow> FlagTable();
bool IsFlag(std::string_view name);

using FlagValues = std::map<std::string, bool, std::less<>>;

// The policy lock as the service sees it: the scope that forces flags off
// ("managed", "enterprise" or empty) and the flag lock itself. Immutable.
class Lock {
 public:
  Lock() = default;
  Lock(std::string off_scope, flaglock::Lock lock) : off_scope_(std::move(off_scope)), lock_(std::move(lock)) {}
  flaglock::Resolution Resolve(std::string_view name) const { return lock_.Resolve(name); }
  std::string_view Source(std::string_view name) const { return lock_.Source(name); }
  const std::string& OffScope() const { return off_scope_; }

 private:
  std::string off_scope_;
  flaglock::Lock lock_;
};

Lock LockFromLists(std::span<const std::string> off_names, std::string off_scope,
                   std::span<const std::string> on_names, const std::function<bool(std::string_view)>& eligible);

struct StoredFlags {
  std::int64_t version = 0;
  FlagValues overrides;
};

// Where the overrides live.
class Store {
 public:
  virtual ~Store() = default;
  // The stored version and overrides; nullopt when there is nothing to take in.
  virtual std::optional<StoredFlags> Load() = 0;
  virtual std::filesystem::path Path() const = 0;
  // Runs `persist` as an explicit reset, which may lift a refusal of saves.
  virtual Result<void> Reset(const std::function<Result<void>()>& persist) = 0;
  virtual Result<void> Save(std::int64_t version, const FlagValues& overrides) = 0;
  // Why saves may not proceed, or success.
  virtual Result<void> Writable() const = 0;
};

// What forces flags and holds them off.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual Lock FlagLock() = 0;
  // The module that holds `name` off, or empty.
  virtual std::string ModuleHoldingFlagOff(std::string_view name) = 0;
};

class Audit {
 public:
  virtual ~Audit() = default;
  virtual void Changed(std::string_view name, bool from, bool to) = 0;
  virtual void Refused(std::string_view name, std::string_view lock_source) = 0;
};

// Keeps the overrides in memory only.
std::shared_ptr<Store> MemoryStore();
// Forces nothing and holds nothing off.
std::shared_ptr<Policy> OpenPolicy();

using OwnValuesHook = std::function<void(const FlagValues& values)>;
using ChangeHook = std::function<void(std::string_view name, bool value)>;

struct Decision {
  bool value = false;
  // "module-off", "org-disabled", "managed-disabled", "user-off"; empty when on.
  std::string reason;
};

class Flags {
 public:
  // Null store or policy: MemoryStore, OpenPolicy. Loads (and migrates) at
  // once; a given hook is called once at the end with the own values.
  Flags(std::shared_ptr<Store> store, std::shared_ptr<Policy> policy, std::shared_ptr<Audit> audit,
        OwnValuesHook own_values_hook);
  Flags(const Flags&) = delete;
  Flags& operator=(const Flags&) = delete;

  // The effective value under the current policy, module hold included.
  bool Get(std::string_view name);
  Decision DecisionWith(std::string_view name, std::string_view off_scope, const Lock& lock);
  // Every table flag under the current policy lock (no module hold).
  FlagValues All();
  // Every table flag without policy: override, run-time default, built-in.
  FlagValues OwnValues();

  // Errors: "[feature_flags] unknown flag %q"; "[feature_flags] %q is pinned
  // to %v: feature flag is locked by managed policy" (wraps ErrFlagLocked);
  // the store's save error, after the previous state is back.
  Result<void> Set(std::string_view name, bool value);
  Result<void> ResetToDefaults();
  // Replaces a flag's built-in default for the rest of the run; never saved,
  // audited or notified. A name outside the table is logged and ignored.
  void OverrideDefault(std::string_view name, bool value);

  void SetChangeHook(ChangeHook hook);
  void SetOwnValuesHook(OwnValuesHook hook);
  void PublishOwnValues();

  const std::shared_ptr<Policy>& policy() const { return policy_; }

 private:
  struct FlagChange {
    std::string key;
    bool value;
  };
  bool EffectiveLocked(std::string_view name, const Lock& lock) const;
  FlagValues OwnValuesLocked() const;
  void PublishLocked() const;
  void LoadInitial();
  void DrainNotify();

  mutable std::shared_mutex mu_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Policy> policy_;
  std::shared_ptr<Audit> audit_;
  OwnValuesHook publish_own_values_;  // Guarded by mu_.
  std::int64_t version_ = kFlagFileVersion;  // Guarded by mu_.
  FlagValues overrides_;                     // Guarded by mu_.
  FlagValues default_overrides_;             // Guarded by mu_.
  ChangeHook on_change_;                     // Guarded by mu_.
  std::deque<FlagChange> notify_q_;          // Guarded by mu_.
  std::mutex notify_mu_;                     // Held across a whole drain.
};

// feature_flags.json: read as a bounded state file (a newer version's file
// is taken in but kept: never written over, its refusal survives a reset),
// written 0600 in a 0700 directory as an atomic, flushed replacement.
class FileStore final : public Store {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<StoredFlags> Load() override;
  std::filesystem::path Path() const override { return path_; }
  Result<void> Reset(const std::function<Result<void>()>& persist) override;
  // Errors: "[feature_flags] mkdir parent: ...", "[feature_flags] marshal:
  // ...", "[feature_flags] atomic write: ..." (also the kept file's refusal).
  Result<void> Save(std::int64_t version, const FlagValues& overrides) override;
  Result<void> Writable() const override;

 private:
  std::filesystem::path path_;
  mutable std::recursive_mutex mu_;  // Reset's persist function saves under it.
  fsio::StateFileGuard guard_;   // Guarded by mu_.
  std::optional<Error> newer_;   // Guarded by mu_: the refusal of a newer version's file.
};

// The flag audit over the audit emit port, module "core".
class Sink final : public Audit {
 public:
  void Changed(std::string_view name, bool from, bool to) override;
  void Refused(std::string_view name, std::string_view lock_source) override;
};

// The file's bytes for `version` and `overrides`: two-space indentation,
// "version" then "flags" (by ascending name), no final line break.
Result<std::string> EncodeFlagFile(std::int64_t version, const FlagValues& overrides);

}  // namespace zolt::featureflags
