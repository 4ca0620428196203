#pragma once
// The egress policy of one agent home: whether egress routing is switched on
// and which hosts it allows, from the built-in hosts and the hosts of the
// configured providers ("baseline"), the lists of settings.json and
// settings.local.json ("user"; left out while the administrator's file carries
// an egress node) and the administrator's list ("managed"). The switch of the
// administrator's file wins over the project's, which wins over the user's.
//
//   Store store(agent_home, "", clock::System());
//   store.SetUpstreamsProvider([&] { return provider_hosts(); });
//   EffectivePolicy policy = store.Effective();  // cached for 15 s
//   Decision d = DecideWith(*policy.rules, allow_once, "api.example.com");
//
// Thread-safety: any thread; the cache has its own lock, and the files are
// read outside it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/clock/clock.h"
#include "backend/modules/egress/allowlist/ruleset.h"
#include "backend/modules/egress/allowlist/scope_node.h"

namespace zolt::egress {

inline constexpr std::chrono::seconds kEffectivePolicyTTL{15};

// A read problem of one settings file ("user", "project" or "managed").
struct ScopeIssue {
  std::string scope;
  std::string problem;
  bool operator==(const ScopeIssue&) const = default;
};

struct EffectivePolicy {
  bool enabled = false;
  bool locked = false;  // The administrator's file carries an egress node.
  std::shared_ptr<const Ruleset> rules;
  std::vector<ScopeIssue> issues;
};

// The administrator's switch and whether the file governs it at all.
struct ManagedSwitchValue {
  bool enabled = false;
  bool governed = false;
};

class Store {
 public:
  using UpstreamsProvider = std::function<std::vector<std::string>()>;

  Store(std::filesystem::path dir, std::filesystem::path managed_path, const clock::Clock& clock);

  // Each of these drops the cached policy.
  void SetUpstreamsProvider(UpstreamsProvider provider);
  void SetManagedPath(std::filesystem::path path);
  void SetManagedOpener(ManagedReader opener);
  void Invalidate();

  EffectivePolicy Effective();
  ManagedSwitchValue ManagedSwitch();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Inputs {
    std::filesystem::path managed_path;
    ManagedReader opener;
    UpstreamsProvider upstreams;
    std::uint64_t epoch = 0;
  };
  Inputs Snapshot() const;
  EffectivePolicy Build(const Inputs& in) const;

  const std::filesystem::path dir_;
  const clock::Clock& clock_;

  mutable std::mutex mu_;
  std::filesystem::path managed_path_;  // Guarded by mu_.
  ManagedReader opener_;                // Guarded by mu_.
  UpstreamsProvider upstreams_;         // Guarded by mu_.
  std::uint64_t epoch_ = 0;             // Guarded by mu_: raised by every drop of the cache.
  std::optional<EffectivePolicy> cached_;  // Guarded by mu_.
  clock::SteadyTime cached_at_{};       // Guarded by mu_.
};

}  // namespace zolt::egress
