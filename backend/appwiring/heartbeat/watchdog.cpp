#include "backend/appwiring/heartbeat/watchdog.h"

#include <time.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::heartbeat {
namespace {

bool Newer(const Stamp& a, const Stamp& b) { return a.origin > b.origin || (a.origin == b.origin && a.seq > b.seq); }

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds value, std::chrono::nanoseconds fallback) {
  return value > std::chrono::nanoseconds::zero() ? value : fallback;
}

// The duration to the nearest whole second, halves away from zero, as "45s" or "1m30s".
std::string WholeSeconds(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const std::int64_t ns = d.count();
  const std::int64_t unit = nanoseconds(seconds(1)).count();
  const std::int64_t half = unit / 2;
  const std::int64_t rounded = ns >= 0 ? (ns + half) / unit : -((-ns + half) / unit);
  return timetext::FormatDuration(seconds(rounded));
}

}  // namespace

BootClock::time_point BootClock::now() noexcept {
  // CLOCK_BOOTTIME is served without a system call and cannot fail on the
  // kernels we run on.
  struct timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
}

Watchdog::Watchdog(Config config, Host host)
    : cfg_{OrDefault(config.tick_interval, Config{}.tick_interval), OrDefault(config.stale_after, Config{}.stale_after)},
      host_(std::move(host)) {}

void Watchdog::Accept(Stamp stamp, bool valid, Time at, bool hidden) {
  const std::lock_guard lock(mu_);
  if (valid) {
    if (stamped_ && !Newer(stamp, last_)) return;  // A duplicate or a report of an older page load.
    last_ = stamp;
    stamped_ = true;
  }
  started_ = true;
  hidden_ = hidden;
  last_beat_ = at;
  if (!hidden && reported_) {
    host_.logf("renderer heartbeat is back");
    reported_ = false;
  }
}

void Watchdog::Beat(Stamp stamp, bool valid, Time at) { Accept(stamp, valid, at, false); }

void Watchdog::Hidden(Stamp stamp, bool valid, Time at) { Accept(stamp, valid, at, true); }

std::string_view Watchdog::Tick(Time now) {
  const bool judgeable = host_.judgeable();
  const std::lock_guard lock(mu_);
  if (!started_) return kIdle;
  const bool had_tick = ticked_;
  const Time previous = last_tick_;
  last_tick_ = now;
  ticked_ = true;
  if (had_tick && now - previous > 3 * cfg_.tick_interval) {
    baseline_ = now;
    host_.logf(fmt::format("renderer watchdog: process was frozen for {}; restarting the silence clock",
                           WholeSeconds(now - previous)));
    return kResumed;
  }
  if (!hidden_ && judgeable) {
    if (!watching_) {
      watching_ = true;
      baseline_ = now;
      return kWatching;
    }
    const std::chrono::nanoseconds silence = now - std::max(last_beat_, baseline_);
    if (silence >= cfg_.stale_after) {
      if (!reported_) {
        reported_ = true;
        host_.logf(fmt::format("renderer watchdog: visible page silent for {}; its web content is presumed dead",
                               WholeSeconds(silence)));
      }
      return kStale;
    }
    return kWatching;
  }
  watching_ = false;
  return kPaused;
}

void Watchdog::Run(const ctx::Context& life, const std::function<Time()>& clock) {
  // Each wait runs from the previous tick's due time, as a ticker does, so a
  // slow tick does not push the later ones back.
  auto due = std::chrono::steady_clock::now() + cfg_.tick_interval;
  while (!life.WaitUntil(due)) {
    bindingsafe::Contain("renderer watchdog tick", [&] { Tick(clock()); });
    due += cfg_.tick_interval;
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due = now + cfg_.tick_interval;  // Ticks missed while busy are dropped.
  }
}

ReadStamp StampFromArgs(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < 2 || !args[0].is_number() || !args[1].is_number()) return {};
  const double origin = args[0].get<double>();
  const double seq = args[1].get<double>();
  if (std::isnan(origin) || std::isnan(seq)) return {};
  return {{origin, seq}, true};
}

}  // namespace zolt::heartbeat
