#include "backend/primitives/delivery/delivery.h"

#include <poll.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/buildenv/hub_environment.h"
#include "backend/primitives/netproxy/clients.h"
#include "backend/primitives/sys/env.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::delivery {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultSuccessTTL = 10min;
constexpr auto kDefaultFailureTTL = 30s;
constexpr auto kProbeTimeout = 4s;
constexpr std::size_t kMaxStatusBody = 1 << 20;

// One instance, so that errors::Is recognises it.
const Error& ErrEmptyRegion() {
  static const Error err = errors::New("region probe returned an empty region");
  return err;
}

// Waits until `done` or `context` ends; false when the context ended first.
bool WaitFlight(const ctx::Context& done, const ctx::Context& context) {
  while (!done.Done()) {
    if (context.Done()) return false;
    pollfd fds[2] = {{done.DoneFd(), POLLIN, 0}, {context.DoneFd(), POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
  return true;
}

}  // namespace

std::string NormalizeRegion(std::string_view text) {
  std::string out(ascii::TrimSpace(text));
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string StatusURL() { return buildenv::Production().web_base + "/api/status"; }

std::string RegionSnapshot::ToJSON() const {
  nlohmann::ordered_json j;
  j["region"] = Region;
  j["region_epoch"] = RegionEpoch;
  if (ResolvedAt) {
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(*ResolvedAt);
    j["resolved_at"] = timetext::FormatRFC3339(at, timetext::Precision::kTrimmed, timetext::LocalOffset(at));
  } else {
    j["resolved_at"] = "0001-01-01T00:00:00Z";
  }
  j["fresh"] = Fresh;
  j["explicit"] = Explicit;
  return j.dump();
}

Probe defaultProbe(std::optional<netproxy::Client> client, std::string url) {
  if (!client) client = netproxy::Client(netproxy::ProxyResolverRoundTripper(), kProbeTimeout);
  return [client = *client, url = std::move(url)](const ctx::Context& context) -> Result<std::string> {
    const ctx::Cancelable limited = ctx::WithTimeout(context, kProbeTimeout);
    struct CancelOnExit {
      const ctx::Canceler& cancel;
      ~CancelOnExit() { cancel(); }
    } cancel_on_exit{limited.cancel};
    netproxy::Request request = TRY(netproxy::NewRequest(limited.context, "GET", url));
    request.header.Set("Accept", "application/json");
    netproxy::Response response = TRY(client.Do(std::move(request)));
    if (response.status != 200) return Fail(fmt::format("region status HTTP {}", response.status));
    std::string body;
    char buf[16 * 1024];
    while (body.size() < kMaxStatusBody) {
      const std::size_t n = TRY(response.body->Read(std::span<char>(buf, std::min(sizeof buf, kMaxStatusBody - body.size()))));
      if (n == 0) break;
      body.append(buf, n);
    }
    response.body->Close();
    // One JSON value is read; whatever follows it is ignored.
    nlohmann::json status;
    try {
      std::istringstream in(body);
      in >> status;
    } catch (const nlohmann::json::exception& e) {
      return Fail(fmt::format("region status: {}", e.what()));
    }
    if (!status.is_object()) return Fail("region status: the answer is not a JSON object");
    const auto loc = status.find("loc");
    if (loc == status.end() || loc->is_null()) return std::string();
    if (!loc->is_string()) return Fail("region status: \"loc\" is not a string");
    return NormalizeRegion(loc->get<std::string>());
  };
}

Provider::Provider(Probe probe, const clock::Clock& clock, Getenv getenv, std::chrono::nanoseconds success_ttl,
                   std::chrono::nanoseconds failure_ttl)
    : probe_(std::move(probe)),
      now_(clock),
      getenv_(std::move(getenv)),
      success_ttl_(success_ttl),
      failure_ttl_(failure_ttl) {}

void Provider::publishLocked(const std::string& region, clock::WallTime at, bool explicit_region) {
  if (region != snapshot_.Region) ++snapshot_.RegionEpoch;
  snapshot_.Region = region;
  snapshot_.ResolvedAt = at;
  snapshot_.Fresh = true;
  snapshot_.Explicit = explicit_region;
}

Provider::Pass Provider::snapshotPass(const ctx::Context& context, bool force) {
  const clock::WallTime now = now_.Now();
  const std::string override_region = NormalizeRegion(getenv_("ZOLT_UPDATE_REGION"));
  auto held = bindingsafe::Hold(mu_);
  if (!override_seen_ || override_region != override_) {
    override_seen_ = true;
    override_ = override_region;
    ++generation_;
    expires_.reset();
    snapshot_.Explicit = !override_region.empty();
  }
  if (!override_region.empty()) {
    publishLocked(override_region, now, true);
    last_err_.reset();
    expires_.reset();
    return {snapshot_, std::nullopt, false};
  }
  const std::uint64_t generation = generation_;
  if (!force && expires_ && now < *expires_) return {snapshot_, last_err_, false};

  if (inflight_ && inflight_->generation == generation) {
    const std::shared_ptr<RegionFlight> flight = inflight_;
    held.Unlock();
    if (WaitFlight(flight->done.context, context)) return {{}, std::nullopt, true};
    return {RegionSnapshot{}, context.Err(), false};
  }

  auto flight = std::make_shared<RegionFlight>(RegionFlight{generation, ctx::WithCancel(ctx::Context::Background())});
  inflight_ = flight;
  held.Unlock();
  // A probe that panics still ends the flight, so that waiters never hang.
  struct EndFlightOnPanic {
    Provider& self;
    const std::shared_ptr<RegionFlight>& flight;
    bool armed = true;
    ~EndFlightOnPanic() {
      if (!armed) return;
      auto again = bindingsafe::Hold(self.mu_);
      if (self.inflight_ == flight) self.inflight_.reset();
      flight->done.cancel();
    }
  } end_on_panic{*this, flight};
  const Result<std::string> probed = probe_(context);
  const std::string region = probed ? NormalizeRegion(*probed) : std::string();
  const clock::WallTime now2 = now_.Now();

  // The flight ends and its outcome is stored under one hold of mu_, so a
  // woken waiter finds the outcome and does not probe again.
  held.Lock();
  end_on_panic.armed = false;
  if (inflight_ == flight) inflight_.reset();
  flight->done.cancel();
  if (generation_ != generation) return {{}, std::nullopt, true};
  if (probed && !region.empty()) {
    publishLocked(region, now2, false);
    last_err_.reset();
    expires_ = now2 + std::chrono::duration_cast<clock::WallTime::duration>(success_ttl_);
    return {snapshot_, std::nullopt, false};
  }
  const Error err = probed ? ErrEmptyRegion() : probed.error();
  snapshot_.Fresh = false;
  last_err_ = err;
  expires_ = now2 + std::chrono::duration_cast<clock::WallTime::duration>(failure_ttl_);
  return {snapshot_, err, false};
}

SnapshotResult Provider::Snapshot(const ctx::Context& context, bool force) {
  bool forced = force;
  while (true) {
    Pass pass = snapshotPass(context, forced);
    forced = false;
    if (!pass.again) return {std::move(pass.snapshot), std::move(pass.err)};
  }
}

std::shared_ptr<Provider> NewProvider(Probe probe, const clock::Clock* clock, Getenv getenv,
                                      std::chrono::nanoseconds success_ttl, std::chrono::nanoseconds failure_ttl) {
  if (!probe) probe = defaultProbe(std::nullopt, StatusURL());
  if (!getenv) getenv = [](const std::string& name) { return sys::EnvOr(name.c_str(), ""); };
  if (success_ttl <= 0ns) success_ttl = kDefaultSuccessTTL;
  if (failure_ttl <= 0ns) failure_ttl = kDefaultFailureTTL;
  return std::make_shared<Provider>(std::move(probe), clock != nullptr ? *clock : clock::System(), std::move(getenv),
                                    success_ttl, failure_ttl);
}

std::shared_ptr<Provider> NewHTTPProvider(std::optional<netproxy::Client> client, std::string status_url) {
  if (status_url.empty()) status_url = StatusURL();
  return NewProvider(defaultProbe(std::move(client), std::move(status_url)));
}

}  // namespace zolt::delivery
