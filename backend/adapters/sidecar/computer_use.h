#pragma once
// Internal to the supervisor's module: the per-spawn computer-use record,
// the one consumer that holds a prepared permit, and the timings of its
// observer. Other modules use the Supervisor's methods (supervisor.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>

#include "backend/adapters/sidecar/computeruse/contract.h"
#include "backend/adapters/sidecar/computeruse/ports.h"
#include "backend/adapters/sidecar/computeruse/windows.h"
#include "backend/contract/clock/clock.h"

namespace zolt::sidecar {

struct SupervisedChild;

// The credential and producer id a spawn drew; an empty secret: the engine
// runs without computer use. Replaced whole at every spawn, never cleared.
struct ComputerUseProcess {
  std::shared_ptr<const SupervisedChild> child{};
  std::string secret{};
  std::string producer{};
};

// Durations of the permit exchange and its observer; tests shorten them.
struct ComputerUseTimings {
  // The time the activity deadline and the admission period are measured on.
  const clock::Clock* clock = &clock::System();
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  std::chrono::nanoseconds exchange_deadline = std::chrono::seconds(3);
  std::chrono::nanoseconds refusal_read = std::chrono::milliseconds(50);
  std::chrono::nanoseconds admission_period = std::chrono::seconds(5);
  std::chrono::nanoseconds activity_deadline = std::chrono::seconds(10);
};

// One prepared operation. Fields marked "mu" are guarded by the record's
// lock; `ack` and `renewal` are written by the observer only.
struct ComputerUseConsumer {
  ComputerUseProcess process{};
  computeruse::ComputerUsePrepare request{};  // Of the first prepare; never replaced.
  clock::SteadyTime started{};
  computeruse::ComputerUsePresentationPort presentation{};
  computeruse::ComputerUseWindows windows;

  std::string activation{};       // mu
  bool revoked = false;           // mu; never cleared once set.
  bool preparing = true;          // mu
  bool channel_failed = false;    // mu
  bool channel_recovered = false; // mu
  std::atomic<std::uint64_t> ack{0};
  std::atomic<std::uint64_t> renewal{0};

  // The one-slot wake: a wake sent while one is pending is dropped.
  void Wake() {
    if (!wake_pending_.exchange(true)) wake_.release();
  }
  // Closed once, under mu, when the consumer is finished; wakes the observer.
  void CloseDone() {
    done_.store(true);
    Wake();
  }
  bool Done() const { return done_.load(); }
  // True when woken within `wait`.
  bool WaitWake(std::chrono::nanoseconds wait) {
    if (!wake_.try_acquire_for(wait)) return false;
    wake_pending_.store(false);
    return true;
  }

  explicit ComputerUseConsumer(computeruse::ComputerUseWindowScopePort window_port)
      : windows(std::move(window_port)) {}

 private:
  std::binary_semaphore wake_{0};
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> done_{false};
};

// The supervisor's computer-use fields, all guarded by the record's `mu`.
struct ComputerUseSlot {
  std::shared_ptr<ComputerUseConsumer> consumer{};
  computeruse::ComputerUseEntryGate entry_gate{};
  computeruse::ComputerUsePresentationPort presentation{};
  computeruse::ComputerUseWindowScopePort window_scope{};
  computeruse::ComputerUseAudit audit{};
};

}  // namespace zolt::sidecar
