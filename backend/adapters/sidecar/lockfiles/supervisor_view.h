#pragma once
// What the lock-file legs read of, and ask from, the engine supervisor. The
// supervisor implements it; every call takes the supervisor's own lock
// inside, so a leg may call it while holding its own lock (the leg's lock is
// always taken first), but never the other way round.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar::lockfiles {

struct ChildFacts {
  std::shared_ptr<const void> child{};  // The current engine child; null without one.
  std::int64_t spawn_log_offset = 0;    // Where that child's output begins in the log.
  bool supervisor_active = false;
  bool running = false;  // The status is running (a spawned engine serves).
};

class SupervisorView {
 public:
  virtual ~SupervisorView() = default;
  // A stop (or close) was requested.
  virtual bool ShouldStop() const = 0;
  // True without a check; else the check's answer, asked under the lock.
  virtual bool StillOwned(const std::function<bool()>& owned) const = 0;
  virtual std::filesystem::path LogPath() const = 0;
  virtual ChildFacts CurrentChild() const = 0;
  // `supervisor_gen` is the current supervise generation and no stop was
  // requested.
  virtual bool AdoptionCurrent(std::uint64_t supervisor_gen) const = 0;
  // Restarts the engine when `child` is still the current child (asked under
  // the lock). After Close it answers false without an error: a closing
  // supervisor restarts nothing, and that is no failure.
  virtual Result<bool> RestartIfCurrentChild(const std::shared_ptr<const void>& child) = 0;
};

}  // namespace zolt::sidecar::lockfiles
