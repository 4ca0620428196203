#include "backend/appwiring/apphost/phases.h"

#include "backend/primitives/applog/logger.h"

namespace zolt::apphost {

Recorder::Recorder(const clock::Clock& clock, Emit emit)
    : clock_(clock), emit_(std::move(emit)), origin_(clock.Now()), prev_(origin_) {}

Phase Recorder::Mark(std::string_view name) {
  std::unique_lock lock(mu_);
  return MarkLocked(lock, name);
}

std::optional<Phase> Recorder::MarkOnce(std::string_view name) {
  std::unique_lock lock(mu_);
  if (!once_.emplace(name).second) return std::nullopt;
  return MarkLocked(lock, name);
}

Phase Recorder::MarkLocked(std::unique_lock<std::mutex>& lock, std::string_view name) {
  const clock::WallTime now = clock_.Now();
  Phase phase{.name = std::string(name), .since_start = now - origin_, .since_prev = now - prev_};
  prev_ = now;
  lock.unlock();
  if (emit_) emit_(phase);
  return phase;
}

std::optional<std::chrono::nanoseconds> Recorder::SinceStart(clock::WallTime t) const {
  if (t == clock::WallTime{} || t < origin_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_);
}

void LogPhase(const Phase& phase) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  applog::For("boot").Info("phase", {{"name", phase.name},
                                     {"since_start_ms", duration_cast<milliseconds>(phase.since_start).count()},
                                     {"delta_ms", duration_cast<milliseconds>(phase.since_prev).count()}});
}

Recorder& Phases() {
  static Recorder recorder(clock::System(), LogPhase);
  return recorder;
}

}  // namespace zolt::apphost
