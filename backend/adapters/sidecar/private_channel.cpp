// The supervisor's side of the private control channel: the launch switches,
// the per-spawn records, and the commit, send and ownership proof every
// private exchange goes through.

#include "backend/adapters/sidecar/private_channel.h"

#include <fmt/format.h>

#include "backend/adapters/sidecar/privatecontrol/credentials.h"
#include "backend/adapters/sidecar/privatecontrol/url.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/primitives/operationaccept/operationaccept.h"

namespace zolt::sidecar {

const Error ErrPrivateOwnerChanged("managed kernel owner changed before its reply");

namespace {

const Error ErrNotCurrent("private control channel not available for the running engine");
const Error ErrAtCapacity("private control lane at capacity");

std::unexpected<PrivateFailure> Failure(PrivateFailure::Kind kind, Error error) {
  return std::unexpected(PrivateFailure{.kind = kind, .error = std::move(error)});
}

}  // namespace

Record::PrivateLaneView Record::PrivateLaneLocked(PrivateLane lane) {
  switch (lane) {
    case PrivateLane::kAssistantWork:
      return {assistant_work_process.child, assistant_work_process.secret, &assistant_work_process.inflight};
    case PrivateLane::kCheckpointQuery:
      return {checkpoint_restore_process.child, checkpoint_restore_process.secret, &checkpoint_restore_process.reads};
    case PrivateLane::kCheckpointMutation:
      return {checkpoint_restore_process.child, checkpoint_restore_process.secret, &checkpoint_restore_process.writes};
    case PrivateLane::kCheckpointPolicy:
      break;
  }
  return {checkpoint_restore_process.child, checkpoint_restore_process.secret, nullptr};
}

Result<void> Record::DrawPrivateSpawnRecords(spawnenv::EnvList& env, AssistantWorkProcess& assistant,
                                             CheckpointRestoreProcess& checkpoint) {
  bool assistant_allowed = false;
  {
    const std::lock_guard lock(mu);
    assistant_allowed = assistant_work_launch_allowed;
  }
  assistant = {};
  if (assistant_allowed) assistant.secret = TRY(privatecontrol::DrawSecret());
  env = privatecontrol::AssistantWorkSpawnEnv(std::move(env), assistant.secret);
  checkpoint = {};
  checkpoint.secret = TRY(privatecontrol::DrawSecret());
  env = privatecontrol::CheckpointRestoreSpawnEnv(std::move(env), checkpoint.secret);
  return Ok();
}

std::expected<privatecontrol::PrivateReply, PrivateFailure> Record::RunPrivateExchange(
    const ctx::Context& context, const PrivateExchange& exchange) {
  std::shared_ptr<const SupervisedChild> committed_child;
  std::string committed_secret;
  std::string endpoint;
  bool reserved = false;
  std::optional<PrivateFailure::Kind> refusal;
  const operationaccept::CommitOutcome commit = operationaccept::TryCommit(context, [&]() -> Result<void> {
    const std::lock_guard lock(mu);
    const PrivateLaneView view = PrivateLaneLocked(exchange.lane);
    if (!child || child != view.child || view.secret.empty() ||
        (exchange.precondition_locked && !exchange.precondition_locked())) {
      refusal = PrivateFailure::Kind::kNotCurrent;
      return Fail(ErrNotCurrent);
    }
    if (view.counter != nullptr) {
      if (*view.counter >= exchange.capacity) {
        refusal = PrivateFailure::Kind::kAtCapacity;
        return Fail(ErrAtCapacity);
      }
      ++*view.counter;
      reserved = true;
    }
    committed_child = view.child;
    committed_secret = view.secret;
    endpoint = endpoint_url;
    return Ok();
  });
  if (!commit.result) return Failure(refusal.value_or(PrivateFailure::Kind::kRefused), commit.result.error());

  // A new spawn has fresh counters: an exchange of an earlier one never
  // gives its slot back to them.
  struct Release {
    Record& record;
    PrivateLane lane;
    bool reserved;
    const std::shared_ptr<const SupervisedChild>& child;
    const std::string& secret;
    ~Release() {
      if (!reserved) return;
      const std::lock_guard lock(record.mu);
      const PrivateLaneView view = record.PrivateLaneLocked(lane);
      if (view.counter != nullptr && view.child == child && view.secret == secret) --*view.counter;
    }
  } const release{*this, exchange.lane, reserved, committed_child, committed_secret};

  auto url = privatecontrol::PrivateControlURL(endpoint, exchange.route);
  if (!url) return Failure(PrivateFailure::Kind::kRefused, url.error());
  if (exchange.request_limit != 0 && exchange.body.size() > exchange.request_limit) {
    return Failure(PrivateFailure::Kind::kOversized,
                   Error(fmt::format("request exceeds {} bytes", exchange.request_limit)));
  }
  if (auto admitted = operationaccept::Check(context); !admitted) {
    return Failure(PrivateFailure::Kind::kWithdrawn, admitted.error());
  }

  std::vector<std::pair<std::string, std::string>> headers = exchange.headers;
  headers.emplace_back(exchange.credential_header, committed_secret);
  auto reply = privatecontrol::SendPrivate(context, privatecontrol::PrivateRequest{.method = exchange.method,
                                                                                    .url = *url,
                                                                                    .headers = std::move(headers),
                                                                                    .body = exchange.body,
                                                                                    .budget = exchange.budget,
                                                                                    .reply_limit = exchange.reply_limit});
  if (!reply) return Failure(PrivateFailure::Kind::kUnverified, reply.error());
  {
    const std::lock_guard lock(mu);
    if (child != committed_child || PrivateLaneLocked(exchange.lane).secret != committed_secret) {
      return Failure(PrivateFailure::Kind::kUnverified, ErrPrivateOwnerChanged);
    }
  }
  return std::move(*reply);
}

void Supervisor::SetAssistantWorkLaunchAllowed(bool allowed) {
  const std::lock_guard lock(record_->mu);
  record_->assistant_work_launch_allowed = allowed;
}

std::expected<privatecontrol::PrivateReply, PrivateFailure> Supervisor::RunPrivateExchange(
    const ctx::Context& context, const PrivateExchange& exchange) {
  return record_->RunPrivateExchange(context, exchange);
}

}  // namespace zolt::sidecar
