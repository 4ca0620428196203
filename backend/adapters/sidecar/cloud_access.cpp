// Cloud computer access: the engine gets its cloud computer tools only
// through switches in its environment, so a change of access reaches it only
// through a restart. Bursts of changes fold into as few restarts as possible.

#include <algorithm>
#include <string>
#include <vector>

#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawnenv/switches.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {
namespace {

constexpr int kRecorded = 1;
constexpr int kDesktop = 2;
constexpr int kWorkstation = 4;

}  // namespace

bool Record::CloudComputerAccessOn() const {
  const std::shared_ptr<const std::function<bool()>> reader = cloud_computer_access.load();
  return reader && *reader && (*reader)();
}

int Record::CloudComputerSpawnEnv() const {
  const bool access = CloudComputerAccessOn();
  const bool computer_use = spawnenv::ComputerUseAllowed(agent_home);
  const bool cloud = CloudExecutionAllowedForSpawn();
  int mask = kRecorded;
  if (spawnenv::CloudDesktopAllowed(access, computer_use, cloud)) mask |= kDesktop;
  if (spawnenv::CloudWorkstationAllowed(access, computer_use, cloud)) mask |= kWorkstation;
  return mask;
}

void Record::RecordCloudComputerSpawnEnv(const std::vector<std::string>& env) {
  int mask = kRecorded;
  if (std::ranges::find(env, std::string("ZOLT_CLOUD_DESKTOP=1")) != env.end()) mask |= kDesktop;
  if (std::ranges::find(env, std::string("ZOLT_CLOUD_WORKSTATION=1")) != env.end()) mask |= kWorkstation;
  bool recheck = false;
  {
    const std::lock_guard lock(mu);
    cloud_computer_spawned.store(mask);
    recheck = !cloud_computer_restart_pending && cloud_computer_restart_want != 0;
    cloud_computer_restart_want = 0;
    if (cloud_computer_restart_pending) cloud_computer_restart_again = true;
  }
  Log().Info("cloud computer tools at kernel spawn",
             {{"desktop", (mask & kDesktop) != 0}, {"workstation", (mask & kWorkstation) != 0}});
  if (recheck) RearmCloudComputerAccess();
}

bool Record::RearmCloudComputerAccess() {
  const int want = CloudComputerSpawnEnv();
  std::uint64_t gen = 0;
  {
    const std::lock_guard lock(mu);
    const int spawned = cloud_computer_spawned.load();
    if (closed || !supervisor_active || stop_requested || stop_in_progress || spawned == 0) return false;
    if (cloud_computer_restart_pending) {
      if (want != cloud_computer_restart_want) cloud_computer_restart_again = true;
      return false;
    }
    if (want == spawned || want == cloud_computer_restart_want) return false;
    gen = supervisor_gen;
    cloud_computer_restart_pending = true;
    cloud_computer_restart_again = false;
    cloud_computer_restart_want = want;
  }
  Log().Info("cloud computer access changed: restarting the daemon so the kernel's cloud computer tools follow it");
  safego::Go("cloud-computer-access-rearm", [self = shared_from_this(), gen, want] {
    // Completes on every way out, a task that ends abnormally as a failure.
    struct Completion {
      Record& record;
      std::uint64_t gen;
      bool restarted = false;
      std::optional<Error> error = Error("cloud computer restart did not return");
      ~Completion() {
        if (record.ClearCloudComputerRestartPending(gen, restarted, error) && !error) record.RearmCloudComputerAccess();
      }
    } completion{.record = *self, .gen = gen};
    auto outcome = self->Restart(
        [&record = *self, gen, want] {
          return record.supervisor_gen == gen && record.supervisor_active && !record.stop_requested &&
                 want != record.cloud_computer_spawned.load();
        },
        &completion.restarted);
    completion.error.reset();
    // A shutdown is no failure of the restart.
    if (!outcome && !errors::Is(outcome.error(), ErrSupervisorClosed)) completion.error = outcome.error();
    if (completion.error) {
      Log().Warn("cloud computer access: restart failed; the next hub answer retries",
                 {{"err", completion.error->Text()}});
    } else if (!completion.restarted) {
      Log().Info("cloud computer access: the restart lapsed (stopped, restarted, or already applied)");
    }
  });
  return true;
}

bool Record::ClearCloudComputerRestartPending(std::uint64_t gen, bool restarted, const std::optional<Error>& error) {
  const std::lock_guard lock(mu);
  cloud_computer_restart_pending = false;
  const bool again = std::exchange(cloud_computer_restart_again, false);
  if (error || !supervisor_active || closed || stop_requested || stop_in_progress ||
      (!restarted && supervisor_gen == gen)) {
    cloud_computer_restart_want = 0;
  }
  return again;
}

void Supervisor::SetCloudComputerAccess(std::function<bool()> reader) {
  record_->cloud_computer_access.store(
      reader ? std::make_shared<const std::function<bool()>>(std::move(reader)) : nullptr);
}

bool Supervisor::RearmCloudComputerAccess() { return record_->RearmCloudComputerAccess(); }

}  // namespace zolt::sidecar
