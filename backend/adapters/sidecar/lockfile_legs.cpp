// The supervisor as the lock-file legs see it. The view holds the record
// weakly: the legs live inside the record, and their tasks may outlive it by
// a tick, in which case the view answers as a stopped supervisor.

#include "backend/adapters/sidecar/record.h"

namespace zolt::sidecar {
namespace {

class RecordView final : public lockfiles::SupervisorView {
 public:
  explicit RecordView(std::weak_ptr<Record> record) : record_(std::move(record)) {}

  bool ShouldStop() const override {
    auto r = record_.lock();
    if (!r) return true;
    const std::lock_guard lock(r->mu);
    return r->stop_requested || r->closed || r->retired;
  }
  bool StillOwned(const std::function<bool()>& owned) const override {
    auto r = record_.lock();
    return r && r->StillOwned(owned);
  }
  std::filesystem::path LogPath() const override {
    auto r = record_.lock();
    return r ? std::filesystem::path(r->log.Path()) : std::filesystem::path();
  }
  lockfiles::ChildFacts CurrentChild() const override {
    auto r = record_.lock();
    if (!r) return {};
    const std::lock_guard lock(r->mu);
    return {.child = r->child,
            .spawn_log_offset = r->last_spawn_log_offset,
            .supervisor_active = r->supervisor_active,
            .running = std::holds_alternative<StatusRunning>(r->status) && r->child != nullptr};
  }
  bool AdoptionCurrent(std::uint64_t supervisor_gen) const override {
    auto r = record_.lock();
    if (!r) return false;
    const std::lock_guard lock(r->mu);
    return r->supervisor_gen == supervisor_gen && !r->stop_requested;
  }
  Result<bool> RestartIfCurrentChild(const std::shared_ptr<const void>& child) override {
    auto r = record_.lock();
    if (!r) return false;
    bool restarted = false;
    auto outcome = r->Restart([&] { return child != nullptr && r->child == child; }, &restarted);
    // A closing supervisor restarts nothing, and that is no failure.
    if (!outcome && !errors::Is(outcome.error(), ErrSupervisorClosed)) return Fail(outcome.error());
    return restarted;
  }

 private:
  std::weak_ptr<Record> record_;
};

}  // namespace

void Record::InstallLockFileHosts(const std::shared_ptr<Record>& record) {
  auto view = std::make_shared<RecordView>(record);
  record->im_gate->SetHost(view);
  record->swarm_consent->SetHost(view);
}

lockfiles::IMModuleGate& Supervisor::IMModuleGateLeg() const { return *record_->im_gate; }
lockfiles::SwarmConsentLock& Supervisor::SwarmConsentLockLeg() const { return *record_->swarm_consent; }

}  // namespace zolt::sidecar
