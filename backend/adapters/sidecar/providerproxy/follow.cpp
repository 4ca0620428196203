#include "backend/adapters/sidecar/providerproxy/follow.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>

#include <fmt/format.h>

#include "backend/adapters/sidecar/providerproxy/inject.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::providerproxy {
namespace {

struct FollowHooks {
  FollowAllowedFunc allowed;
  RefreshFunc refresh;
};

std::mutex hooks_mu;  // Guards the two hook records; held only to copy them.
std::shared_ptr<const FollowHooks>& Hooks() {
  static auto* hooks = new std::shared_ptr<const FollowHooks>();
  return *hooks;
}
std::shared_ptr<const SelfHealSink>& Sink() {
  static auto* sink = new std::shared_ptr<const SelfHealSink>();
  return *sink;
}

std::shared_ptr<const FollowHooks> CurrentHooks() {
  const std::lock_guard lock(hooks_mu);
  return Hooks();
}

std::atomic<std::uint64_t> heal_counters[3];
constexpr const char* kKinds[] = {"attempted", "succeeded", "exhausted"};
enum Kind { kAttempted = 0, kSucceeded = 1, kExhausted = 2 };

void reportProxySelfHeal(Kind kind) {
  heal_counters[kind].fetch_add(1);
  spawnenv::Log().Info(std::string("self-heal ") + kKinds[kind],
                       {{"kind", "proxy"}, {"cause", "system_proxy_changed"}, {"attempts", 1}});
  std::shared_ptr<const SelfHealSink> sink;
  {
    const std::lock_guard lock(hooks_mu);
    sink = Sink();
  }
  if (sink && *sink) {
    (*sink)(std::string("self_heal_") + kKinds[kind],
            {{"kind", "proxy"}, {"cause", "system_proxy_changed"}, {"attempts", "1"}});
  }
}

void settleProxySelfHeal(const ctx::Context& context, bool ok) {
  if (ok) {
    reportProxySelfHeal(kSucceeded);
  } else if (!context.Done()) {
    reportProxySelfHeal(kExhausted);
  }
}

// The follow slot: the one follow shell of the process.
std::mutex slot_mu;
std::shared_ptr<providerProxyRouter>& SlotShell() {
  static auto* shell = new std::shared_ptr<providerProxyRouter>();  // Guarded by slot_mu.
  return *shell;
}

// Handed-out URLs that a consumer other than the engine holds leases on.
std::mutex lease_mu;
std::multiset<std::string>& Leases() {
  static auto* leases = new std::multiset<std::string>();  // Guarded by lease_mu.
  return *leases;
}

bool Named(const std::vector<std::string>& names, const std::string& url) {
  return !url.empty() && std::find(names.begin(), names.end(), url) != names.end();
}

}  // namespace

struct systemProxyFollower::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void SetSystemProxyFollow(FollowAllowedFunc allowed, RefreshFunc refresh) {
  auto hooks = allowed ? std::make_shared<const FollowHooks>(FollowHooks{std::move(allowed), std::move(refresh)})
                       : nullptr;
  const std::lock_guard lock(hooks_mu);
  Hooks() = std::move(hooks);
}

bool followSystemProxyAllowed() {
  const auto hooks = CurrentHooks();
  return hooks && hooks->allowed && InstalledSystemProxyResolver() && hooks->allowed();
}

void SetSelfHealSink(SelfHealSink sink) {
  auto held = sink ? std::make_shared<const SelfHealSink>(std::move(sink)) : nullptr;
  const std::lock_guard lock(hooks_mu);
  Sink() = std::move(held);
}

SelfHealCounts SelfHealCountersForTest() {
  return {heal_counters[0].load(), heal_counters[1].load(), heal_counters[2].load()};
}

void ResetSelfHealCountersForTest() {
  for (auto& counter : heal_counters) counter.store(0);
}

std::string ProxySelfHealDiagnosticsText() {
  std::vector<std::string> lines;
  for (int kind = 0; kind < 3; ++kind) {
    if (const auto count = heal_counters[kind].load()) lines.push_back(fmt::format("- self_heal.proxy.{}={}", kKinds[kind], count));
  }
  if (lines.empty()) return "";
  std::string out = "\n## Self-heal · proxy (since launch)\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  return out + "\n";
}

void systemProxyFollower::seed(const std::map<std::string, std::string>& upstreams) {
  const std::lock_guard lock(mu_);
  current_ = upstreams;
}

std::string systemProxyFollower::upstream(std::string_view scheme) const {
  const std::lock_guard lock(mu_);
  const auto it = current_.find(std::string(scheme));
  return it == current_.end() ? "" : it->second;
}

std::pair<std::string, bool> systemProxyFollower::reread(const ctx::Context& context, const std::string& scheme,
                                                         const std::string& failed) {
  if (!followSystemProxyAllowed()) return {failed, false};
  std::shared_ptr<Flight> flight;
  bool carry_out = false;
  {
    // joinFlight
    const std::lock_guard lock(mu_);
    const std::string now = current_.contains(scheme) ? current_[scheme] : "";
    if (now != failed) return {now, true};
    if (const auto it = flights_.find(scheme); it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_[scheme] = flight;
      carry_out = true;
    }
  }
  if (carry_out) {
    // freshSystemProxy, then endFlight on every way out.
    std::optional<std::string> fresh;
    struct EndFlight {
      systemProxyFollower* self;
      const std::string& scheme;
      const std::string& failed;
      std::shared_ptr<Flight> flight;
      std::optional<std::string>& fresh;
      ~EndFlight() {
        const std::lock_guard lock(self->mu_);
        if (const auto it = self->flights_.find(scheme); it != self->flights_.end() && it->second == flight) {
          self->flights_.erase(it);
        }
        std::string& slot = self->current_[scheme];
        if (fresh && *fresh != failed && slot == failed) {
          spawnenv::Log().Info("system proxy changed; following it",
                               {{"scheme", scheme}, {"from", redactProxyURLString(failed)},
                                {"to", redactProxyURLString(*fresh)}});
          slot = *fresh;
        }
        {
          const std::lock_guard flight_lock(flight->mu);
          flight->done = true;
        }
        flight->cv.notify_all();
      }
    } end{this, scheme, failed, flight, fresh};
    if (const auto hooks = CurrentHooks(); hooks && hooks->refresh) hooks->refresh();
    if (const auto resolver = InstalledSystemProxyResolver()) {
      const std::string answer = resolver(scheme);
      if (answer.empty()) {
        fresh = std::string();
      } else if (auto parsed = parseProviderProxyURL(answer)) {
        fresh = answer;
      }
    }
  } else {
    // Wait for the flight, or give up with the caller.
    std::unique_lock lock(flight->mu);
    while (!flight->done) {
      if (context.Done()) return {failed, false};
      flight->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  const std::lock_guard lock(mu_);
  const std::string now = current_.contains(scheme) ? current_[scheme] : "";
  return {now, now != failed};
}

bool upstreamUnreachable(const ctx::Context& context, const std::optional<Error>& err) {
  if (!err || context.Done()) return false;
  return errors::As<DialOpError>(*err) != nullptr;
}

Result<UpstreamConn> providerProxyRouter::followDial(const ctx::Context& context, std::string_view target) {
  const std::string first_upstream = follow_->upstream("https");
  auto first = dialThroughProxy(context, first_upstream, target);
  if (first || !upstreamUnreachable(context, first.error())) return first;
  const auto [next, changed] = follow_->reread(context, "https", first_upstream);
  if (!changed) return first;
  reportProxySelfHeal(kAttempted);
  auto second = dialThroughProxy(context, next, target);
  settleProxySelfHeal(context, second.has_value());
  return second;
}

Result<netproxy::Response> providerProxyRouter::followRoundTrip(const netproxy::Request& request) {
  const std::string scheme = request.url.scheme;
  const std::string first_upstream = follow_->upstream(scheme);
  auto transport = TRY(transportForProxyURL(first_upstream));
  auto first = transport->RoundTrip(request);
  if (first || !request.body.empty()) return first;
  if (!upstreamUnreachable(request.context, first.error())) return first;
  const auto [next, changed] = follow_->reread(request.context, scheme, first_upstream);
  if (!changed) return first;
  reportProxySelfHeal(kAttempted);
  auto retry_transport = transportForProxyURL(next);
  if (!retry_transport) {
    reportProxySelfHeal(kExhausted);
    return first;
  }
  auto second = (*retry_transport)->RoundTrip(request);
  settleProxySelfHeal(request.context, second.has_value());
  return second;
}

std::optional<std::vector<resolvedSystemProxy>> followedSystemProxies(
    const std::vector<std::string>& schemes, const std::vector<std::optional<netproxy::URL>>& proxies) {
  if (!followSystemProxyAllowed()) return std::nullopt;
  std::map<std::string, std::string> upstreams;
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    if (proxies[i]) upstreams[schemes[i]] = proxies[i]->String();
  }
  if (upstreams.empty()) return std::nullopt;
  std::string shell_url;
  {
    // ensure of the slot
    const std::lock_guard lock(slot_mu);
    auto& shell = SlotShell();
    if (!shell) shell = providerProxyRouter::newFollowShell(std::make_shared<systemProxyFollower>());
    shell->follow()->seed(upstreams);
    auto started = shell->ensureStarted();
    if (!started) {
      spawnenv::Log().Warn("system proxy follow shell unavailable", {{"err", started.error()}});
      shell->close();
      shell.reset();
      return std::nullopt;
    }
    shell_url = *started;
  }
  std::vector<resolvedSystemProxy> out(schemes.size());
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    if (proxies[i]) out[i] = {.proxy = shell_url, .upstream = redactProxyURLString(proxies[i]->String())};
  }
  return out;
}

std::shared_ptr<providerProxyRouter> currentFollowShell() {
  const std::lock_guard lock(slot_mu);
  return SlotShell();
}

ProxyHopLease::ProxyHopLease(std::string url) : url_(std::move(url)) {
  const std::lock_guard lock(lease_mu);
  Leases().insert(url_);
}

ProxyHopLease::~ProxyHopLease() {
  if (url_.empty()) return;
  const std::lock_guard lock(lease_mu);
  if (const auto it = Leases().find(url_); it != Leases().end()) Leases().erase(it);
}

ProxyHopLease::ProxyHopLease(ProxyHopLease&& other) noexcept : url_(std::exchange(other.url_, {})) {}

ProxyHopLease& ProxyHopLease::operator=(ProxyHopLease&& other) noexcept {
  if (this != &other) {
    ProxyHopLease old(std::move(*this));
    url_ = std::exchange(other.url_, {});
  }
  return *this;
}

std::vector<std::shared_ptr<providerProxyRouter>> detachSystemProxyHopsNotNamedBy(const spawnenv::EnvList& env) {
  std::vector<std::string> named;
  for (const auto& entry : env) {
    const auto name = envEntryName(entry);
    if (!name) continue;
    for (const std::string_view candidate : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                             "https_proxy"}) {
      const std::string_view value = std::string_view(entry).substr(name->size() + 1);
      if (*name == candidate && !value.empty()) named.emplace_back(value);
    }
  }
  {
    const std::lock_guard lock(lease_mu);
    named.insert(named.end(), Leases().begin(), Leases().end());
  }
  std::vector<std::shared_ptr<providerProxyRouter>> hops;
  {
    // detachUnless
    const std::lock_guard lock(slot_mu);
    auto& shell = SlotShell();
    if (shell && !Named(named, shell->handedOutURL())) hops.push_back(std::exchange(shell, nullptr));
  }
  auto bridges = SocksBridges().detachExcept(named);
  hops.insert(hops.end(), bridges.begin(), bridges.end());
  return hops;
}

std::string redactProxyURLString(std::string_view text) {
  auto url = netproxy::ParseURL(utf8::TrimUnicodeSpace(text));
  if (!url || url->Hostname().empty()) return "";
  url->user.reset();
  url->password.reset();
  return url->String();
}

}  // namespace zolt::sidecar::providerproxy
