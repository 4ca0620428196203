#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/state.h"

namespace zolt::managedsettings {
namespace {

// Ticks every period of the steady clock, skipping ticks a slow step missed.
class PeriodTicker final : public Ticker {
 public:
  explicit PeriodTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  bool Wait(const ctx::Context& stop) override {
    if (stop.WaitUntil(next_)) return false;
    next_ += period_;
    if (const auto now = std::chrono::steady_clock::now(); next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

void ManagedSettings::StartManagedSettingsWatch() {
  bool first = false;
  {
    const std::lock_guard lock(state_->watch_mu);
    first = !state_->watch_registered;
    state_->watch_registered = true;
  }
  if (first) AddPolicyChangeObserver([this] { ReconsiderManagedFileWatch(); });
  ReconsiderManagedFileWatch();
}

void ManagedSettings::StopManagedSettingsWatch() {
  State& s = *state_;
  const std::lock_guard lock(s.watch_mu);
  s.watch_stopped = true;
  if (s.watch_stop) (*s.watch_stop)();
  s.watch_running = false;
  ++s.watch_generation;
  s.absent_since.reset();
}

bool ManagedSettings::WatchRunningForTest() const {
  const std::lock_guard lock(state_->watch_mu);
  return state_->watch_running;
}

void ManagedSettings::ReconsiderManagedFileWatch() {
  State& s = *state_;
  // Both read files: never under the watch lock.
  const bool present = GovernancePresent();
  const std::string path = ResolveManagedSettingsPath().string();

  const std::lock_guard lock(s.watch_mu);
  if (s.watch_stopped) return;
  if (!present) {
    if (s.watch_running && !s.absent_since) s.absent_since = clock_.Steady();
    return;
  }
  s.absent_since.reset();
  if (s.watch_running && s.watched_path == path) return;
  if (s.watch_running) {
    (*s.watch_stop)();
    s.watch_running = false;
    ++s.watch_generation;
  }
  const std::uint64_t generation = ++s.watch_generation;
  ctx::Cancelable stop = ctx::WithCancel(ctx::Context::Background());
  s.watch_stop = stop.cancel;
  s.watched_path = path;
  s.resolved_path.clear();
  s.last_observed_stamp = {};
  s.last_observed_at.reset();
  s.last_stamp = {};
  s.watch_running = s.watch_tasks.Go("managed-settings-watch", [this, generation, context = stop.context] {
    WatchLoop(generation, context);
  });
}

void ManagedSettings::WatchLoop(std::uint64_t generation, const ctx::Context& stop) {
  State& s = *state_;
  std::unique_ptr<Ticker> ticker =
      options_.ticker ? options_.ticker(options_.watch_period) : std::make_unique<PeriodTicker>(options_.watch_period);
  while (!stop.Done() && WatchStep(generation)) {
    if (!ticker->Wait(stop)) break;
  }
  ticker.reset();
  const std::lock_guard lock(s.watch_mu);
  if (s.watch_generation != generation) return;
  (*s.watch_stop)();
  s.watch_running = false;
  ++s.watch_generation;
  s.absent_since.reset();
}

bool ManagedSettings::WatchStep(std::uint64_t generation) {
  State& s = *state_;
  const clock::SteadyTime now = clock_.Steady();
  std::string watched;
  std::string resolved;
  ManagedFileStamp last_observed_stamp;
  std::optional<clock::SteadyTime> last_observed_at;
  ManagedFileStamp last_stamp;
  std::optional<clock::SteadyTime> absent_since;
  {
    const std::lock_guard lock(s.watch_mu);
    if (s.watch_generation != generation || !s.watch_running) return false;
    watched = s.watched_path;
    resolved = s.resolved_path;
    last_observed_stamp = s.last_observed_stamp;
    last_observed_at = s.last_observed_at;
    last_stamp = s.last_stamp;
    absent_since = s.absent_since;
  }

  const ManagedFileStamp stamp = StampManagedFile(resolved.empty() ? watched : resolved);
  bool observe = false;
  if (!last_observed_at || now - *last_observed_at >= options_.forced_reread) {
    observe = true;
  } else if (stamp == last_stamp) {
    // A file still being written is not read: only a settled stamp counts.
    observe = stamp != last_observed_stamp || now - *last_observed_at >= options_.settled_reread;
  }
  if (observe) {
    resolved = ObserveManagedScope(watched).string();
    last_observed_stamp = stamp;
    last_observed_at = now;
  }
  {
    const std::lock_guard lock(s.watch_mu);
    if (s.watch_generation != generation) return false;
    s.last_observed_stamp = last_observed_stamp;
    s.last_observed_at = last_observed_at;
    s.resolved_path = resolved;
    s.last_stamp = stamp;
    absent_since = s.absent_since;
  }
  if (!observe && !absent_since) return true;

  const bool present = stamp.exists || GovernancePresent();
  const std::lock_guard lock(s.watch_mu);
  if (s.watch_generation != generation) return false;
  if (present) {
    s.absent_since.reset();
  } else if (!s.absent_since) {
    s.absent_since = now;
  } else if (now - *s.absent_since >= options_.absence_limit) {
    (*s.watch_stop)();
    s.watch_running = false;
    ++s.watch_generation;
    s.absent_since.reset();
    return false;
  }
  return true;
}

}  // namespace zolt::managedsettings
