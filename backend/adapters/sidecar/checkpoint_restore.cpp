// The checkpoint-restore host policy and exchange: the engine honours an
// enabled policy only for the lease of its last acknowledgement, so the
// desktop keeps it renewed while restore stays allowed, tells the engine when
// it is switched off, and brings it up to date before every exchange.

#include "backend/adapters/sidecar/checkpoint_restore.h"

#include <fmt/format.h>

#include "backend/adapters/sidecar/checkpointrestore/contract.h"
#include "backend/adapters/sidecar/checkpointrestore/policy.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/privatecontrol/client.h"
#include "backend/adapters/sidecar/privatecontrol/url.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/operationaccept/operationaccept.h"

namespace zolt::sidecar {

const Error ErrCheckpointPolicyUnsupported("checkpoint host policy is unsupported");

namespace {

using Clock = CheckpointRestoreGate::Clock;
namespace cr = checkpointrestore;

constexpr std::string_view kRoute = "/_desktop/code-restore/v1";
constexpr std::string_view kCredentialHeader = "x-zolt-code-restore-credential";
constexpr std::size_t kPolicyReplyLimit = 4096;
constexpr std::size_t kRequestLimit = 131072;
constexpr std::size_t kReplyLimit = 20971520;
constexpr int kLaneCapacity = 4;

const Error ErrNoCheckpointHost("compatible managed checkpoint host required");
const Error ErrLeaseExpired("checkpoint policy lease expired before acknowledgement");

std::function<void()> DefaultSchedule(std::chrono::nanoseconds delay, std::function<void()> action) {
  return ctx::AfterDelay(delay, std::move(action));
}

bool Unsupported(int status) { return status == 404 || status == 405 || status == 501; }

// PUT of the policy {generation, enabled} to the engine at `endpoint`.
Result<cr::PolicyAck> PublishCheckpointPolicy(const ctx::Context& context, const std::string& endpoint,
                                              const std::string& secret, std::uint64_t generation, bool enabled,
                                              std::chrono::nanoseconds budget) {
  const std::string url = TRY(privatecontrol::PrivateControlURL(endpoint, kRoute));
  const privatecontrol::PrivateReply reply =
      TRY(privatecontrol::SendPrivate(context, privatecontrol::PrivateRequest{
                                                   .method = "PUT",
                                                   .url = url,
                                                   .headers = {{std::string(kCredentialHeader), secret}},
                                                   .body = cr::EncodePolicyRequest(generation, enabled),
                                                   .budget = budget,
                                                   .reply_limit = kPolicyReplyLimit}));
  if (Unsupported(reply.status)) return Fail(ErrCheckpointPolicyUnsupported);
  if (reply.status != 200) return Fail(fmt::format("checkpoint policy was not acknowledged ({})", reply.status));
  return cr::VerifyPolicyAck(reply.body, generation, enabled);
}

}  // namespace

// ---- Auxiliary lifetime -----------------------------------------------------

ctx::Context Record::AuxiliaryLifetimeLocked() {
  if (!auxiliary_lifetime) {
    auxiliary_lifetime.emplace(ctx::WithCancel(ctx::Context::Background()));
    if (closed) auxiliary_lifetime->cancel();
  }
  return auxiliary_lifetime->context;
}

void Record::CancelAuxiliaryLifetime() {
  std::function<void()> stop;
  {
    const std::lock_guard lock(mu);
    AuxiliaryLifetimeLocked();
    auxiliary_lifetime->cancel();
    if (checkpoint_gate) {
      ++checkpoint_gate->renewal_epoch;
      stop = std::exchange(checkpoint_gate->stop_renewal, nullptr);
    }
  }
  if (stop) stop();
}

ctx::Context Supervisor::AssistantWorkLifetime() {
  const std::lock_guard lock(record_->mu);
  return record_->AuxiliaryLifetimeLocked();
}

// ---- Policy -----------------------------------------------------------------

void Record::ConfigureCheckpointRestore(std::function<bool()> wanted,
                                        const std::function<std::function<void()>(std::function<void()>)>& factory) {
  if (!wanted || !factory) return;
  {
    const std::lock_guard lock(mu);
    if (checkpoint_gate) return;
    auto gate = std::make_shared<CheckpointRestoreGate>();
    gate->wanted = std::move(wanted);
    gate->schedule = DefaultSchedule;
    std::weak_ptr<Record> weak = weak_from_this();
    gate->trigger = factory([weak] {
      const auto self = weak.lock();
      if (!self) return;
      ctx::Context lifetime = ctx::Context::Background();
      std::chrono::nanoseconds budget;
      {
        const std::lock_guard lock(self->mu);
        lifetime = self->AuxiliaryLifetimeLocked();
        budget = self->checkpoint_timings.sync_budget;
      }
      const ctx::Cancelable bounded = ctx::WithTimeout(lifetime, budget);
      auto synced = self->SyncCheckpointRestorePolicy(bounded.context);
      if (!synced && !lifetime.Done()) {
        Log().Warn("checkpoint policy unacknowledged; native admission remains bounded by its lease",
                   {{"err", synced.error().Text()}});
      }
      bounded.cancel();
    });
    if (!gate->trigger) return;
    checkpoint_gate = std::move(gate);
  }
  CheckpointRestorePolicyChanged();
}

void Record::CheckpointRestorePolicyChanged() {
  std::shared_ptr<CheckpointRestoreGate> gate;
  std::uint64_t revision = 0;
  {
    const std::lock_guard lock(mu);
    if (!checkpoint_gate || !checkpoint_gate->wanted) return;
    gate = checkpoint_gate;
    revision = ++gate->read_revision;
  }
  const bool wanted = gate->wanted();
  std::function<void()> stop;
  bool tell = false;
  {
    const std::lock_guard lock(mu);
    if (gate->read_revision != revision) return;  // A newer read decides.
    if (wanted != checkpoint_restore_allowed) {
      checkpoint_restore_allowed = wanted;
      ++gate->generation;
    }
    if (!wanted) {
      ++gate->renewal_epoch;
      stop = std::exchange(gate->stop_renewal, nullptr);
    }
    tell = wanted || gate->ack_enabled || checkpoint_restore_process.policy_touched;
  }
  if (stop) stop();
  if (tell) gate->trigger();
}

Result<void> Record::SyncCheckpointRestorePolicy(const ctx::Context& context) {
  for (;;) {
    if (auto err = context.Err()) return Fail(*err);
    std::unique_lock lock(mu);
    const std::shared_ptr<CheckpointRestoreGate> gate = checkpoint_gate;
    if (!gate) return Ok();
    const CheckpointRestoreProcess copy = checkpoint_restore_process;
    if (!child || child != copy.child || copy.secret.empty()) return Fail(ErrNoCheckpointHost);
    if (gate->unsupported_secret == copy.secret) return Fail(ErrCheckpointPolicyUnsupported);
    const bool enabled = checkpoint_restore_allowed;
    std::uint64_t generation = gate->generation;
    // A child never told of an enabled policy holds the disabled default.
    if (!enabled && !copy.policy_touched && gate->ack_secret != copy.secret) {
      gate->ack_secret = copy.secret;
      gate->ack_generation = generation;
      gate->ack_enabled = false;
    }
    const Clock::time_point now = Clock::now();
    if (gate->ack_secret == copy.secret && gate->ack_generation == generation && gate->ack_enabled == enabled &&
        (!enabled || (now < gate->renew_at && now < gate->ack_until))) {
      return Ok();
    }
    if (const std::shared_ptr<CheckpointPolicyFlight> flight = gate->flight) {
      lock.unlock();
      const ctx::Cancelable either = ctx::WithCancel(context);
      const auto stop_watch = ctx::AfterFunc(flight->done.context, [cancel = either.cancel] { cancel(); });
      either.context.Wait();
      stop_watch();
      either.cancel();
      if (auto err = context.Err()) return Fail(*err);
      lock.lock();
      if (gate->generation == generation && flight->error) return Fail(*flight->error);
      continue;
    }

    if (generation == 0) gate->generation = generation = 1;
    auto flight = std::make_shared<CheckpointPolicyFlight>();
    gate->flight = flight;
    if (enabled) checkpoint_restore_process.policy_touched = true;
    const std::string endpoint = endpoint_url;
    const std::chrono::nanoseconds budget = checkpoint_timings.sync_budget;
    const Clock::time_point started = Clock::now();
    lock.unlock();

    Result<checkpointrestore::PolicyAck> ack =
        PublishCheckpointPolicy(context, endpoint, copy.secret, generation, enabled, budget);

    lock.lock();
    const bool applies = child == copy.child && checkpoint_restore_process.secret == copy.secret &&
                         gate->generation == generation && checkpoint_restore_allowed == enabled;
    Result<void> result = Ok();
    const auto lease = ack ? std::chrono::milliseconds(ack->lease_remaining_ms) : std::chrono::milliseconds(0);
    if (!ack) {
      result = Fail(ack.error());
    } else if (enabled && !(Clock::now() < started + lease)) {
      result = Fail(ErrLeaseExpired);
    }
    if (applies) {
      if (result) {
        gate->ack_secret = copy.secret;
        gate->ack_generation = generation;
        gate->ack_enabled = enabled;
        gate->ack_until = started + lease;
        gate->renew_at = started + checkpoint_timings.renewal;
      } else {
        gate->renew_at = Clock::now() + checkpoint_timings.renewal;
        if (errors::Is(result.error(), ErrCheckpointPolicyUnsupported)) gate->unsupported_secret = copy.secret;
      }
      ScheduleCheckpointPolicyRenewalLocked(copy);
    }
    if (!result) flight->error = result.error();
    gate->flight.reset();
    flight->done.cancel();
    if (applies) return result;
  }
}

void Record::ScheduleCheckpointPolicyRenewalLocked(const CheckpointRestoreProcess& record) {
  const std::shared_ptr<CheckpointRestoreGate> gate = checkpoint_gate;
  if (!gate) return;
  const std::uint64_t epoch = ++gate->renewal_epoch;
  if (auto stop = std::exchange(gate->stop_renewal, nullptr)) stop();
  if (!checkpoint_restore_allowed || gate->unsupported_secret == record.secret || AuxiliaryLifetimeLocked().Done()) {
    return;
  }
  const std::uint64_t generation = gate->generation;
  const auto delay = std::max(Clock::duration::zero(), gate->renew_at - Clock::now());
  std::weak_ptr<Record> weak = weak_from_this();
  gate->stop_renewal = gate->schedule(delay, [weak, gate, epoch, generation, child = record.child,
                                              secret = record.secret] {
    const auto self = weak.lock();
    if (!self) return;
    {
      const std::lock_guard lock(self->mu);
      if (gate->renewal_epoch != epoch || gate->generation != generation || self->child != child ||
          self->checkpoint_restore_process.secret != secret || !self->checkpoint_restore_allowed ||
          self->AuxiliaryLifetimeLocked().Done()) {
        return;
      }
      gate->stop_renewal = nullptr;
      gate->renew_at = {};  // No longer up to date: the next synchronisation publishes.
    }
    self->CheckpointRestorePolicyChanged();
  });
}

std::function<void()> Record::CheckpointTriggerOnReadyLocked() const {
  if (!checkpoint_gate || !checkpoint_restore_allowed) return nullptr;
  return checkpoint_gate->trigger;
}

void Supervisor::ConfigureCheckpointRestore(
    std::function<bool()> wanted, const std::function<std::function<void()>(std::function<void()>)>& factory) {
  record_->ConfigureCheckpointRestore(std::move(wanted), factory);
}

void Supervisor::CheckpointRestorePolicyChanged() { record_->CheckpointRestorePolicyChanged(); }

void Supervisor::SetCheckpointRestoreLaunchAllowed(bool allowed) {
  const std::lock_guard lock(record_->mu);
  record_->checkpoint_restore_allowed = allowed;
}

// ---- Exchange ---------------------------------------------------------------

cr::Reply Supervisor::CheckpointRestoreExchange(const ctx::Context& context, const cr::Request& request) {
  if (!request.Valid()) return cr::LocalRefusal(request, "invalid_request");
  if (operationaccept::FromContext(context) == nullptr) return cr::LocalRefusal(request, "trusted_host_required");

  record_->CheckpointRestorePolicyChanged();
  std::chrono::nanoseconds sync_budget;
  std::chrono::nanoseconds exchange_budget;
  {
    const std::lock_guard lock(record_->mu);
    sync_budget = record_->checkpoint_timings.sync_budget;
    exchange_budget = record_->checkpoint_timings.exchange_budget;
  }
  {
    const ctx::Cancelable bounded = ctx::WithTimeout(context, sync_budget);
    auto synced = record_->SyncCheckpointRestorePolicy(bounded.context);
    bounded.cancel();
    if (!synced) {
      return cr::LocalRefusal(request, errors::Is(synced.error(), ErrCheckpointPolicyUnsupported)
                                           ? "unsupported"
                                           : "operation_query_required");
    }
  }

  const bool read_only = cr::ReadOnlyRecovery(context);
  std::vector<std::pair<std::string, std::string>> headers;
  if (read_only) headers.emplace_back("x-zolt-code-restore-read-only", "1");
  Record& record = *record_;
  auto reply = RunPrivateExchange(
      context, PrivateExchange{.lane = request.ReadLane() ? PrivateLane::kCheckpointQuery
                                                          : PrivateLane::kCheckpointMutation,
                               .capacity = kLaneCapacity,
                               .method = "POST",
                               .route = std::string(kRoute),
                               .credential_header = std::string(kCredentialHeader),
                               .headers = std::move(headers),
                               .body = cr::EncodeRequest(request),
                               .request_limit = kRequestLimit,
                               .reply_limit = kReplyLimit,
                               .budget = exchange_budget,
                               // Without restore allowed only a read-only recovery may reach the engine.
                               .precondition_locked = [&record, read_only] {
                                 return record.checkpoint_restore_allowed || read_only;
                               }});
  if (!reply) {
    switch (reply.error().kind) {
      case PrivateFailure::Kind::kAtCapacity:
        return cr::LocalRefusal(request, "capacity");
      case PrivateFailure::Kind::kNotCurrent:
      case PrivateFailure::Kind::kRefused:
        return cr::LocalRefusal(request, "no-host");
      case PrivateFailure::Kind::kOversized:
        return cr::LocalRefusal(request, "invalid_request");
      case PrivateFailure::Kind::kWithdrawn:
        return cr::LocalRefusal(request, "managed-disabled");
      case PrivateFailure::Kind::kUnverified:
        return cr::LocalRefusal(request, "operation_query_required");
    }
  }
  // The answer counts only while the operation is still admitted.
  if (!operationaccept::Check(context)) return cr::LocalRefusal(request, "operation_query_required");
  if (reply->status == 200) {
    if (auto decoded = cr::DecodeReply(reply->body, request)) return std::move(*decoded);
    return cr::LocalRefusal(request, "operation_query_required");
  }
  if (auto refusal = cr::DecodeRefusal(reply->body, request)) return std::move(*refusal);
  return cr::LocalRefusal(request, Unsupported(reply->status) ? "unsupported" : "operation_query_required");
}

}  // namespace zolt::sidecar
