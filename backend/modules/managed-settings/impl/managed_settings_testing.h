#pragma once
// Test-only helpers for the managed settings tests: a root-owned folder for
// files a release build must trust, a counting opener, and a recording audit
// emitter.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/platform/managedtrust/trusted_dir_testing.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/datafile/datafile.h"

namespace zolt::managedsettings {

using managedtrust::TrustedDir;

inline void WriteFileForTest(const std::filesystem::path& path, const std::string& data, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

// The data-file opener, counting its calls.
struct CountingOpener {
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  boundedread::Opener Opener() const {
    return [opens = opens](const std::filesystem::path& path) {
      ++*opens;
      return datafile::Open(path);
    };
  }
};

// Installs plain and confirming audit emitters that record what reaches
// them; the confirming one answers `confirm`. Removes both on destruction.
class RecordingAudit {
 public:
  explicit RecordingAudit(bool confirm = true) : confirm_(confirm) {
    auditport::SetEmitter([this](const auditport::Event& e) { Add(e); });
    auditport::SetConfirmedEmitter([this](const auditport::Event& e) {
      Add(e);
      return confirm_.load();
    });
  }
  ~RecordingAudit() {
    auditport::SetEmitter({});
    auditport::SetConfirmedEmitter({});
  }
  void SetConfirm(bool confirm) { confirm_ = confirm; }
  std::vector<auditport::Event> Events() const {
    const std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : Events()) names.push_back(e.name);
    return names;
  }

 private:
  void Add(const auditport::Event& e) {
    const std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::atomic<bool> confirm_;
  mutable std::mutex mu_;
  std::vector<auditport::Event> events_;
};

// A ticker the test drives. Tick releases one wait of the watch task;
// AwaitWaits(n) returns once the task has begun its n-th wait, that is once
// the step before it has finished; AwaitEnded(n) once n tickers were let go.
// Every await gives up after a minute and answers false, so a lost step
// fails the test instead of hanging it.
class FakeTickerForTest {
 public:
  TickerFactory Factory() const {
    return [state = state_](std::chrono::nanoseconds period) -> std::unique_ptr<Ticker> {
      {
        const std::lock_guard lock(state->mu);
        state->period = period;
      }
      return std::make_unique<Handle>(state);
    };
  }
  void Tick() {
    const std::lock_guard lock(state_->mu);
    ++state_->ticks;
    state_->changed.notify_all();
  }
  bool AwaitWaits(int n) const { return Await([&] { return state_->waits >= n; }); }
  bool AwaitEnded(int n) const { return Await([&] { return state_->ended >= n; }); }
  int Waits() const {
    const std::lock_guard lock(state_->mu);
    return state_->waits;
  }
  std::chrono::nanoseconds Period() const {
    const std::lock_guard lock(state_->mu);
    return state_->period;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int ticks = 0;   // Guarded by mu: ticks not yet taken.
    int waits = 0;   // Guarded by mu: waits begun, over all tickers.
    int ended = 0;   // Guarded by mu: tickers let go.
    std::chrono::nanoseconds period{0};  // Guarded by mu.
  };
  class Handle final : public Ticker {
   public:
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Handle() override {
      const std::lock_guard lock(state_->mu);
      ++state_->ended;
      state_->changed.notify_all();
    }
    bool Wait(const ctx::Context& stop) override {
      const auto wake = ctx::AfterFunc(stop, [state = state_] {
        const std::lock_guard lock(state->mu);
        state->changed.notify_all();
      });
      std::unique_lock lock(state_->mu);
      ++state_->waits;
      state_->changed.notify_all();
      state_->changed.wait(lock, [&] { return state_->ticks > 0 || stop.Done(); });
      lock.unlock();
      wake();
      lock.lock();
      if (stop.Done()) return false;
      --state_->ticks;
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };
  template <typename Pred>
  bool Await(Pred pred) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, std::chrono::minutes(1), pred);
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zolt::managedsettings
