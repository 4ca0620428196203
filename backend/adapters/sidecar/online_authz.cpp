// Online authorization: the admin base URL the engine is started with, and
// the one restart a change of it owes the running engine generation.

#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {
namespace {

constexpr int kMaxRetries = 5;

}  // namespace

void Supervisor::SetOnlineAuthzAdminBaseURL(std::string url) {
  const std::lock_guard lock(record_->mu);
  record_->online_authz_base_url = std::move(url);
}

bool Supervisor::RearmOnlineAuthz(std::string url) { return record_->RearmOnlineAuthz(std::move(url)); }

bool Record::RearmOnlineAuthz(std::string url) {
  std::uint64_t attempt = 0;
  std::uint64_t chain = 0;
  {
    const std::lock_guard lock(mu);
    const bool changed = url != online_authz_base_url;
    if (!changed && !(online_authz_restart_owed && online_authz_owed_gen == supervisor_gen)) return false;
    online_authz_base_url = std::move(url);
    if (!supervisor_active || stop_requested) {
      // The next start passes the new URL anyway.
      online_authz_restart_owed = false;
      if (changed) {
        online_authz_rearm_attempt = 0;
        ++online_authz_retry_chain;
      }
      return false;
    }
    online_authz_restart_owed = true;
    online_authz_owed_gen = supervisor_gen;
    if (!changed && online_authz_rearm_attempt != 0) return true;
    attempt = online_authz_rearm_attempt = ++online_authz_rearm_seq;
    chain = ++online_authz_retry_chain;
  }
  Log().Info("online authz re-arm: restarting the daemon for the new arming value");
  safego::Go("online-authz-rearm",
             [self = shared_from_this(), attempt, chain] { self->RunOnlineAuthzRearm(attempt, chain, 0); });
  return true;
}

void Record::RunOnlineAuthzRearm(std::uint64_t attempt, std::uint64_t chain, int retry) {
  bool committed = false;
  auto restarted = ops.online_authz_restart(
      *this,
      [this, attempt] {
        return supervisor_active && !stop_requested && online_authz_rearm_attempt == attempt &&
               online_authz_restart_owed && online_authz_owed_gen == supervisor_gen;
      },
      &committed);
  // Shutting down is no failure: the attempt simply lapses.
  if (!restarted && errors::Is(restarted.error(), ErrSupervisorClosed)) restarted = Ok();
  SettleOnlineAuthzRearm(attempt);
  if (!restarted) {
    if (!committed && retry < kMaxRetries) {
      Log().Warn("online authz re-arm: daemon restart failed before its commit; retrying",
                 {{"err", restarted.error()}, {"retry", retry + 1}});
      ScheduleOnlineAuthzRetry(
          tunables.online_authz_retry_base * (std::int64_t{1} << retry),
          [self = shared_from_this(), chain, retry] { self->RetryOnlineAuthzRearm(chain, retry + 1); });
    } else {
      Log().Warn("online authz re-arm: daemon restart failed", {{"err", restarted.error()}});
    }
    return;
  }
  if (!committed) {
    Log().Info("online authz re-arm: the restart lapsed (re-armed again, stopped, restarted elsewhere, or closed)");
  }
}

void Record::RetryOnlineAuthzRearm(std::uint64_t chain, int retry) {
  std::uint64_t attempt = 0;
  {
    const std::lock_guard lock(mu);
    if (!supervisor_active || stop_requested || online_authz_rearm_attempt != 0 || !online_authz_restart_owed ||
        online_authz_owed_gen != supervisor_gen || chain != online_authz_retry_chain) {
      return;
    }
    attempt = online_authz_rearm_attempt = ++online_authz_rearm_seq;
  }
  RunOnlineAuthzRearm(attempt, chain, retry);
}

void Record::ScheduleOnlineAuthzRetry(std::chrono::nanoseconds delay, std::function<void()> action) {
  std::function<void(std::chrono::nanoseconds, std::function<void()>)> after;
  {
    const std::lock_guard lock(mu);
    after = online_authz_retry_after;
  }
  if (after) {
    after(delay, std::move(action));
    return;
  }
  (void)ctx::AfterDelay(
      delay, [action = std::move(action)]() mutable { safego::Go("online-authz-rearm-retry", std::move(action)); });
}

void Record::SettleOnlineAuthzRearm(std::uint64_t attempt) {
  const std::lock_guard lock(mu);
  if (online_authz_rearm_attempt == attempt) online_authz_rearm_attempt = 0;
}

}  // namespace zolt::sidecar
