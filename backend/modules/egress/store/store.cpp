#include "backend/modules/egress/store/store.h"

namespace zolt::egress {

Store::Store(std::filesystem::path dir, std::filesystem::path managed_path, const clock::Clock& clock)
    : dir_(std::move(dir)), clock_(clock), managed_path_(std::move(managed_path)) {}

void Store::SetUpstreamsProvider(UpstreamsProvider provider) {
  const std::lock_guard lock(mu_);
  upstreams_ = std::move(provider);
  ++epoch_;
  cached_.reset();
}

void Store::SetManagedPath(std::filesystem::path path) {
  const std::lock_guard lock(mu_);
  managed_path_ = std::move(path);
  ++epoch_;
  cached_.reset();
}

void Store::SetManagedOpener(ManagedReader opener) {
  const std::lock_guard lock(mu_);
  opener_ = std::move(opener);
  ++epoch_;
  cached_.reset();
}

void Store::Invalidate() {
  const std::lock_guard lock(mu_);
  ++epoch_;
  cached_.reset();
}

Store::Inputs Store::Snapshot() const {
  const std::lock_guard lock(mu_);
  return {managed_path_, opener_, upstreams_, epoch_};
}

EffectivePolicy Store::Build(const Inputs& in) const {
  EffectivePolicy out;
  const ScopeNode user = ReadScopeNode(dir_ / "settings.json");
  const ScopeNode project = ReadScopeNode(dir_ / "settings.local.json");
  const ScopeNode managed = in.managed_path.empty() ? ScopeNode{} : ReadManagedScopeNode(in.managed_path, in.opener);
  for (const auto& [scope, node] : {std::pair{"user", &user}, {"project", &project}, {"managed", &managed}}) {
    if (!node->error.empty()) out.issues.push_back({scope, node->error});
  }
  out.locked = managed.present;
  if (managed.enabled_set) {
    out.enabled = managed.enabled;
  } else if (project.enabled_set) {
    out.enabled = project.enabled;
  } else {
    out.enabled = user.enabled;
  }
  std::vector<std::string> baseline = BuiltinBaseline();
  if (in.upstreams) {
    for (std::string& host : in.upstreams()) baseline.push_back(std::move(host));
  }
  std::vector<std::string> users = user.allowed_domains;
  users.insert(users.end(), project.allowed_domains.begin(), project.allowed_domains.end());
  out.rules = std::make_shared<const Ruleset>(EffectiveRules(baseline, users, managed.allowed_domains, out.locked));
  return out;
}

EffectivePolicy Store::Effective() {
  {
    const std::lock_guard lock(mu_);
    if (cached_ && clock_.Steady() - cached_at_ < kEffectivePolicyTTL) return *cached_;
  }
  const Inputs in = Snapshot();
  EffectivePolicy built = Build(in);
  const std::lock_guard lock(mu_);
  // A drop of the cache while the files were read makes this answer stale
  // for the next caller, though it still serves this one.
  if (epoch_ == in.epoch) {
    cached_ = built;
    cached_at_ = clock_.Steady();
  }
  return built;
}

ManagedSwitchValue Store::ManagedSwitch() {
  const Inputs in = Snapshot();
  if (in.managed_path.empty()) return {};
  const ScopeNode managed = ReadManagedScopeNode(in.managed_path, in.opener);
  return {managed.enabled, managed.enabled_set};
}

}  // namespace zolt::egress
