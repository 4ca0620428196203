#include "backend/adapters/sidecar/providerproxy/resolvers.h"

#include <memory>
#include <system_error>

#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/netproxy/proxy.h"

namespace zolt::sidecar::providerproxy {

userProxyCache::userProxyCache(std::filesystem::path path, ReadFunc read, GenerationFunc generation)
    : path_(std::move(path)), read_(std::move(read)), generation_(std::move(generation)) {}

std::string userProxyCache::get() {
  const std::uint64_t gen = generation_ ? generation_() : 0;
  std::error_code size_error;
  std::error_code time_error;
  const auto size = std::filesystem::file_size(path_, size_error);
  const auto mod_time = std::filesystem::last_write_time(path_, time_error);
  const bool stat_ok = !size_error && !time_error;
  if (stat_ok) {
    // lookup
    const std::lock_guard lock(mu_);
    if (valid_ && gen_ == gen && size_ == static_cast<std::int64_t>(size) && mod_time_ == mod_time) return value_;
  }
  auto read = read_();
  const std::lock_guard lock(mu_);
  if (!read) {
    // keepLastGood / markFailing
    const bool was_failing = failing_;
    failing_ = true;
    valid_ = false;
    if (!was_failing) {
      applog::For("netproxy").Warn("netproxy: could not read globalProxyURL; keeping the last value read",
                                   {{"err", read.error()}});
    }
    return good_;
  }
  if (!stat_ok) {
    // remember: the file cannot be stat'ed, so the next call reads again.
    good_ = *read;
    failing_ = false;
    valid_ = false;
    return *read;
  }
  // store
  value_ = *read;
  good_ = *read;
  failing_ = false;
  size_ = static_cast<std::int64_t>(size);
  mod_time_ = mod_time;
  gen_ = gen;
  valid_ = true;
  return *read;
}

void WireDesktopEgressProxy(const std::filesystem::path& agent_home) {
  netproxy::SetManagedProxyResolver([] {
    const auto value = spawnenv::GovernedPolicyString("proxyLocked");
    if (!value || !parseProviderProxyURL(*value)) return netproxy::ManagedProxy{};
    return netproxy::ManagedProxy{.url = *value, .locked = true};
  });
  wireDesktopUserProxy(agent_home);
}

void wireDesktopUserProxy(const std::filesystem::path& agent_home) {
  auto cache = std::make_shared<userProxyCache>(
      agent_home / "settings.json", [agent_home] { return ReadGlobalProxyURL(agent_home); }, GlobalProxyGeneration);
  netproxy::SetUserProxyResolver([cache] { return cache->get(); });
}

}  // namespace zolt::sidecar::providerproxy
