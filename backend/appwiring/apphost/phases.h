#pragma once
// Boot-phase marks: how long the start-up took to reach each named point.
// One recorder per process (Phases()), its origin fixed when the program
// starts; each mark is handed to the emit operation, by default the
// information line "phase" with name, since_start_ms and delta_ms (domain
// "boot").
//
//   apphost::Phases().Mark("log_ready");
//   apphost::Phases().MarkOnce("webview_first_request");  // logged once
//
// Thread-safety: every operation from any thread; the emit operation runs
// outside the recorder's lock, so a slow line does not hold up other marks.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/contract/clock/clock.h"

namespace zolt::apphost {

struct Phase {
  std::string name;
  std::chrono::nanoseconds since_start{0};
  std::chrono::nanoseconds since_prev{0};
};

class Recorder {
 public:
  using Emit = std::function<void(const Phase&)>;

  // `clock` is not owned and must outlive the recorder; origin and previous
  // mark are its time now.
  Recorder(const clock::Clock& clock, Emit emit);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  Phase Mark(std::string_view name);
  // Marks `name` the first time it is given; afterwards nothing (nullopt).
  std::optional<Phase> MarkOnce(std::string_view name);
  // The time from the origin to `t`; nullopt for the empty time or a time
  // before the origin.
  std::optional<std::chrono::nanoseconds> SinceStart(clock::WallTime t) const;

 private:
  Phase MarkLocked(std::unique_lock<std::mutex>& lock, std::string_view name);

  const clock::Clock& clock_;
  const Emit emit_;
  const clock::WallTime origin_;
  mutable std::mutex mu_;
  clock::WallTime prev_;               // Guarded by mu_.
  std::set<std::string, std::less<>> once_;  // Guarded by mu_.
};

// The line emitter: "phase" name=... since_start_ms=... delta_ms=... (domain boot).
void LogPhase(const Phase& phase);

// The process-wide recorder on the real clock with LogPhase; made on first
// use, which the entry makes the program's first moments.
Recorder& Phases();

}  // namespace zolt::apphost
