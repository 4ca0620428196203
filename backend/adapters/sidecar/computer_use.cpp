// Computer use through the engine: admission per mode and target, the
// permit exchange on the engine's private computer-use route, and the one
// consumer whose observer renews the permit, passes the engine's audit facts
// on and keeps the slot until the engine proves the release.

#include "backend/adapters/sidecar/computer_use.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backend/adapters/redact/redact.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/privatecontrol/client.h"
#include "backend/adapters/sidecar/privatecontrol/credentials.h"
#include "backend/adapters/sidecar/privatecontrol/url.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/adapters/sidecar/spawnenv/switches.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {

using computeruse::ComputerUseFact;
using computeruse::ComputerUsePrepare;
using computeruse::ComputerUsePresentationOwner;
using computeruse::ComputerUseReply;

namespace {

const Error ErrUnsupportedMode("unsupported native control mode");
const Error ErrInvalidOwner("invalid computer-control owner");
const Error ErrNeedsManagedKernel(
    "Computer Use needs a managed kernel started with this feature enabled. Finish active tasks, then restart the "
    "managed kernel; an external or older kernel cannot receive this authorization");
const Error ErrNoPermit("managed kernel did not return an operation-bound Computer Use permit");
const Error ErrAuthorizationChanged("Computer Use authorization changed while preparing this operation");
const Error ErrActivationChanged("Computer Use activation changed before its settings update");
const Error ErrInvalidTarget("invalid cloud computer control target; send the task again");
const Error ErrWorkstationUnavailable(
    "cloud computer control is unavailable under this device's policy; check the account and policy, then retry");
const Error ErrCloudDesktopUnavailable("The cloud desktop is unavailable under this device's policy");
const Error ErrDisabled("Computer Use is disabled by Optional features or this device's policy");
const Error ErrOwnerChanged("Computer Use kernel owner changed");
const Error ErrOwnerChangedBeforeReply("Computer Use kernel owner changed before reply");
const Error ErrProducerChanged("Computer Use producer changed before reply");

constexpr std::size_t kMaxOwnerKey = 1024;
constexpr std::size_t kMaxId = 128;
// Consecutive failed exchanges after which the release is logged as unproven.
constexpr int kUnprovenAfter = 5;

using ConsumerPtr = std::shared_ptr<ComputerUseConsumer>;

bool KnownMode(std::string_view mode) {
  return mode == computeruse::kModeHost || mode == computeruse::kModeSandbox ||
         mode == computeruse::kModeCloudDesktop;
}

// In the slot, granted by the running child, whose spawn drew this producer.
bool CurrentLocked(const Record& r, const ComputerUseConsumer& c) {
  return r.computer_use.consumer.get() == &c && r.child && r.child == c.process.child &&
         r.computer_use_process.producer == c.process.producer;
}

bool Current(Record& r, const ComputerUseConsumer& c) {
  const std::lock_guard lock(r.mu);
  return CurrentLocked(r, c);
}

ComputerUsePresentationOwner OwnerOf(const ComputerUseConsumer& c) {
  return {.id = c.request.presentation_id,
          .session = c.request.session_id,
          .operation = c.request.operation_id,
          .generation = c.process.producer};
}

// --- Admission ---

bool ComputerUseAllowed(const Record& r) { return spawnenv::ComputerUseAllowed(r.agent_home); }

Result<void> ModeAdmission(Record& r, std::string_view mode) {
  if (mode == computeruse::kModeCloudDesktop) {
    const bool allowed = spawnenv::CloudDesktopAllowed(r.CloudComputerAccessOn(), ComputerUseAllowed(r),
                                                       r.CloudExecutionAllowedForSpawn());
    return allowed ? Ok() : Fail(ErrCloudDesktopUnavailable);
  }
  computeruse::ComputerUseEntryGate gate;
  {
    const std::lock_guard lock(r.mu);
    gate = r.computer_use.entry_gate;
  }
  if (gate) return gate();
  return ComputerUseAllowed(r) ? Ok() : Fail(ErrDisabled);
}

Result<void> RequestAdmission(Record& r, const ComputerUsePrepare& request) {
  if (!request.workstation_id.empty()) {
    if (request.mode != computeruse::kModeCloudDesktop || request.workstation_id.size() > kMaxId) {
      return Fail(ErrInvalidTarget);
    }
    if (!spawnenv::CloudWorkstationAllowed(r.CloudComputerAccessOn(), ComputerUseAllowed(r),
                                           r.CloudExecutionAllowedForSpawn())) {
      return Fail(ErrWorkstationUnavailable);
    }
  }
  return ModeAdmission(r, request.mode);
}

// --- One exchange ---

// The channel logs of a consumer: its first failure, and its first success
// after a failure, once each.
void RecordChannelLocked(ComputerUseConsumer& c, const std::optional<Error>& error,
                         const computeruse::WireRecord& wire) {
  if (error) {
    if (c.channel_failed) return;
    const computeruse::FailureKind failure = computeruse::ComputerUseFailureKind(*error);
    Log().Warn("Computer Use private channel unconfirmed",
               {{"producer", wire.producer_id}, {"operation", wire.operation_id}, {"command", wire.command},
                {"kind", failure.kind}, {"status", failure.status}, {"renewal", wire.renewal}, {"ack", wire.ack}});
    c.channel_failed = true;
    return;
  }
  if (!c.channel_failed || c.channel_recovered) return;
  Log().Info("Computer Use private channel recovered",
             {{"producer", wire.producer_id}, {"operation", wire.operation_id}});
  c.channel_recovered = true;
}

Result<ComputerUseReply> SendExchange(Record& r, ComputerUseConsumer& c, computeruse::WireRecord& wire,
                                      const std::string& endpoint, const ComputerUseTimings& timings) {
  const std::string url = TRY(privatecontrol::PrivateControlURL(endpoint, computeruse::kRoute));
  auto answer = privatecontrol::SendPrivate(
      ctx::Context::Background(),
      privatecontrol::PrivateRequest{.method = "POST",
                                     .url = url,
                                     .headers = {{std::string(computeruse::kCredentialHeader), c.process.secret}},
                                     .body = computeruse::EncodeWire(wire),
                                     .budget = timings.exchange_deadline,
                                     .reply_limit = computeruse::kReplyLimit,
                                     .refusal_read = timings.refusal_read,
                                     .keep_unread = true});
  if (!answer) {
    return Fail(computeruse::UncertainChannelError(
        errors::WrapText("managed Computer Use channel is unavailable: " + answer.error().Text(), answer.error()),
        "transport", 0));
  }
  const int status = answer->status;
  if (status == 200) {
    if (answer->unread) return Fail(computeruse::UncertainChannelError(*answer->unread, "decode", 200));
    auto reply = computeruse::DecodeReply(answer->body);
    if (!reply) return Fail(computeruse::UncertainChannelError(reply.error(), "decode", 200));
    if (reply->producer_id != wire.producer_id) {
      return Fail(computeruse::UncertainChannelError(ErrProducerChanged, "producer_changed", 200));
    }
    if (!Current(r, c)) return Fail(computeruse::ChannelError(ErrOwnerChangedBeforeReply, "owner_changed", 200));
    return std::move(*reply);
  }
  if (status >= 500) {
    return Fail(computeruse::UncertainChannelError(
        Error(fmt::format("managed Computer Use channel failed (HTTP {})", status)), "server", status));
  }
  return Fail(computeruse::ChannelError(
      Error(fmt::format(
          "managed Computer Use channel refused the request (HTTP {}); reconnect to a compatible managed kernel",
          status)),
      computeruse::RefusalKind(answer->body), status));
}

// One exchange for `request` (the new record of a prepare, else the stored
// one); ends with the consumer's channel log.
Result<ComputerUseReply> Exchange(Record& r, ComputerUseConsumer& c, std::string_view command,
                                  std::string_view expected_activation, const ComputerUsePrepare& request) {
  computeruse::WireRecord wire{.producer_id = c.process.producer,
                               .owner_key = request.owner_key,
                               .session_id = request.session_id,
                               .operation_id = request.operation_id,
                               .command = std::string(command)};
  std::string endpoint;
  ComputerUseTimings timings;
  bool current = false;
  {
    const std::lock_guard lock(r.mu);
    current = CurrentLocked(r, c);
    endpoint = r.endpoint_url;
    timings = r.computer_use_timings;
    if (command == "exchange") wire.activation = c.activation;
  }
  Result<ComputerUseReply> reply = Fail(computeruse::ChannelError(ErrOwnerChanged, "owner_changed", 0));
  if (current) {
    if (command == "prepare") {
      wire.mode = request.mode;
      wire.revision = request.revision;
      wire.expected_activation = std::string(expected_activation);
      wire.workstation_id = request.workstation_id;
    } else if (command == "exchange") {
      wire.renewal = c.renewal.load();
      wire.ack = c.ack.load();
    }
    reply = SendExchange(r, c, wire, endpoint, timings);
  }
  const std::lock_guard lock(r.mu);
  RecordChannelLocked(c, reply ? std::nullopt : std::optional<Error>(reply.error()), wire);
  return reply;
}

// --- Finish, presentation, observer ---

void Finish(Record& r, const ConsumerPtr& c, bool confirmed) {
  {
    const std::lock_guard lock(r.mu);
    if (r.computer_use.consumer != c) return;
    r.computer_use.consumer.reset();
    c->CloseDone();
  }
  if (c->presentation.release) c->presentation.release(OwnerOf(*c), confirmed);
  c->windows.Retired();
}

Result<void> Present(Record& r, const ComputerUseConsumer& c, bool active, bool unconfirmed) {
  if (!c.presentation.observe || !Current(r, c)) return Ok();
  return c.presentation.observe(OwnerOf(c), active, unconfirmed);
}

bool ActivationKnown(Record& r, const ComputerUseConsumer& c) {
  const std::lock_guard lock(r.mu);
  return !c.activation.empty();
}

void LogUnprovenRelease(Record& r, const ComputerUseConsumer& c, std::string_view command, const Error& error) {
  const computeruse::FailureKind failure = computeruse::ComputerUseFailureKind(error);
  Log().Warn("Computer Use release still unproven; the operation keeps its owner slot",
             {{"producer", c.process.producer}, {"operation", c.request.operation_id}, {"command", command},
              {"kind", failure.kind}, {"status", failure.status}, {"activation_known", ActivationKnown(r, c)},
              {"ack", c.ack.load()}});
}

// A fact as the audit hook may see it: its texts through the redaction.
ComputerUseFact Redacted(ComputerUseFact fact) {
  for (std::string* text : {&fact.session_id, &fact.operation_id, &fact.activation, &fact.mode, &fact.kind}) {
    *text = redact::RedactFreeText(*text);
  }
  return fact;
}

// Takes the reply's facts in order; false at the first that does not belong
// to the operation (the ones before it were taken).
bool TakeFacts(Record& r, ComputerUseConsumer& c, const ComputerUseReply& reply, const ComputerUsePrepare& request) {
  computeruse::ComputerUseAudit audit;
  {
    const std::lock_guard lock(r.mu);
    audit = r.computer_use.audit;
  }
  for (const ComputerUseFact& fact : reply.facts) {
    if (fact.sequence <= c.ack.load()) continue;
    bool belongs = false;
    {
      const std::lock_guard lock(r.mu);
      belongs = fact.session_id == request.session_id && fact.operation_id == request.operation_id &&
                !fact.activation.empty() && (c.activation.empty() || c.activation == fact.activation);
      if (belongs && c.activation.empty()) c.activation = fact.activation;
    }
    if (!belongs) {
      Log().Warn("Computer Use fact does not match its operation owner", {{"producer", c.process.producer}});
      return false;
    }
    if (audit) audit(Redacted(fact));
    c.ack.store(fact.sequence);
  }
  return true;
}

void Observe(const std::shared_ptr<Record>& record, const ConsumerPtr& consumer) {
  Record& r = *record;
  ComputerUseConsumer& c = *consumer;
  ComputerUseTimings timings;
  {
    const std::lock_guard lock(r.mu);
    timings = r.computer_use_timings;
  }
  bool revoke = false;
  bool confirming = false;
  bool last_active = false;
  std::optional<clock::SteadyTime> last_admission;
  int failures = 0;
  bool unproven_logged = false;
  bool proven = false;
  // Ticks that fall due during a long cycle are not queued beyond one.
  auto next_tick = std::chrono::steady_clock::now() + timings.tick;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool woke = c.WaitWake(now < next_tick ? next_tick - now : std::chrono::nanoseconds::zero());
    if (c.Done()) break;
    if (!woke) {
      const auto ticked = std::chrono::steady_clock::now();
      while (next_tick <= ticked) next_tick += timings.tick;
    }

    ComputerUsePrepare request;
    {
      const std::lock_guard lock(r.mu);
      revoke = revoke || c.revoked;
      request = c.request;
    }
    const clock::SteadyTime checked = timings.clock->Steady();
    if (!last_admission || woke || checked - *last_admission >= timings.admission_period) {
      last_admission = checked;
      if (!RequestAdmission(r, request)) revoke = true;
    }
    if (!last_active && checked - c.started >= timings.activity_deadline) revoke = true;
    if (revoke) {
      const std::lock_guard lock(r.mu);
      c.revoked = true;
    }

    const std::string_view command = !revoke || confirming ? "exchange" : "revoke";
    if (last_active && !revoke) c.renewal.fetch_add(1);
    const std::uint64_t ack_before = c.ack.load();
    const Result<ComputerUseReply> reply = Exchange(r, c, command, "", request);

    if (!reply) {
      if (!Current(r, c)) break;
      const std::string kind = computeruse::ComputerUseFailureKind(reply.error()).kind;
      if (kind == computeruse::kStaleOwner && command == "revoke" && !last_active && !ActivationKnown(r, c) &&
          c.ack.load() == 0) {
        Log().Info("Computer Use operation never became active; kernel names another owner",
                   {{"producer", c.process.producer}, {"operation", request.operation_id}});
        proven = true;
        break;
      }
      if (kind == computeruse::kStaleOwner && command == "exchange") confirming = false;
      if (++failures >= kUnprovenAfter && !unproven_logged) {
        LogUnprovenRelease(r, c, command, reply.error());
        unproven_logged = true;
      }
      if (!Present(r, c, last_active, true)) revoke = true;
      continue;
    }

    if (reply->gap) Log().Warn("Computer Use audit interval is unconfirmed", {{"producer", c.process.producer}});
    if (!TakeFacts(r, c, *reply, request)) {
      revoke = true;
      failures = 0;
      continue;
    }
    last_active = reply->active;
    c.windows.Observed(reply->active, revoke);
    if (!Present(r, c, reply->active, reply->gap)) revoke = true;
    if (!reply->active && !reply->activation && reply->resources_released) {
      // Only a quiet exchange proves the release: a revoke's answer, or one
      // that still brought facts, is asked once more.
      if (command == "exchange" && c.ack.load() == ack_before) {
        proven = true;
        break;
      }
      confirming = true;
    }
    failures = 0;
  }
  Finish(r, consumer, proven);
}

void StartObserver(Record& r, const ConsumerPtr& consumer) {
  safego::Go("computer-use-observer", [record = r.shared_from_this(), consumer] { Observe(record, consumer); });
}

// --- Prepare ---

Result<void> PrepareFirst(Record& r, const ConsumerPtr& c, const ComputerUsePrepare& request) {
  if (c->presentation.prepare) {
    if (auto prepared = c->presentation.prepare(OwnerOf(*c)); !prepared) {
      Finish(r, c, true);
      return Fail(prepared.error());
    }
  }
  const Result<ComputerUseReply> reply = Exchange(r, *c, "prepare", "", request);
  std::optional<Error> outcome;
  if (!reply) {
    if (!computeruse::ComputerUseUnresponsive(reply.error())) {
      Finish(r, c, true);
      return Fail(reply.error());
    }
    outcome = reply.error();
  } else if (!reply->activation) {
    outcome = ErrNoPermit;
  } else if (auto admitted = RequestAdmission(r, request); !admitted) {
    // Policy may have changed while the engine answered.
    outcome = admitted.error();
  }
  bool current = false;
  {
    const std::lock_guard lock(r.mu);
    current = CurrentLocked(r, *c);
    if (current && outcome) {
      c->revoked = true;
      if (reply && reply->activation) c->activation = *reply->activation;
    } else if (current) {
      c->activation = *reply->activation;
      c->preparing = false;
    }
  }
  if (!current) {
    Finish(r, c, false);
    return Fail(ErrAuthorizationChanged);
  }
  StartObserver(r, c);
  if (!outcome) return Ok();
  // The observer revokes at once and holds the slot until the release is proven.
  c->Wake();
  return Fail(*outcome);
}

Result<void> PrepareUpdate(Record& r, const ConsumerPtr& c, const ComputerUsePrepare& request) {
  struct ClearPreparing {
    Record& r;
    ComputerUseConsumer& c;
    ~ClearPreparing() {
      const std::lock_guard lock(r.mu);
      c.preparing = false;
    }
  } const clear{r, *c};
  std::string activation;
  {
    const std::lock_guard lock(r.mu);
    activation = c->activation;
  }
  const ComputerUseReply reply = TRY(Exchange(r, *c, "prepare", activation, request));
  if (!Current(r, *c)) return Fail(ErrAuthorizationChanged);
  if (!reply.activation || *reply.activation != activation) return Fail(ErrActivationChanged);
  const Result<void> admitted = RequestAdmission(r, request);
  if (!Current(r, *c)) return Fail(ErrAuthorizationChanged);
  if (!admitted) {
    c->Wake();
    return Fail(admitted.error());
  }
  if (request.mode == computeruse::kModeHost) c->windows.Requested(request);
  return Ok();
}

spawnenv::EnvList ComputerUseSpawnEnv(spawnenv::EnvList env, const ComputerUseProcess& process) {
  constexpr std::array<std::string_view, 2> kNames = {computeruse::kSecretEnv, computeruse::kProducerEnv};
  env = spawnenv::WithoutEnvKeys(std::move(env), kNames);
  if (process.secret.empty()) return env;
  env = spawnenv::SetEnv(std::move(env), computeruse::kSecretEnv, process.secret);
  return spawnenv::SetEnv(std::move(env), computeruse::kProducerEnv, process.producer);
}

}  // namespace

Result<void> Record::DrawComputerUseSpawnRecord(spawnenv::EnvList& env, ComputerUseProcess& process) {
  process = {};
  if (ComputerUseAllowed(*this)) {
    process.secret = TRY(privatecontrol::DrawSecret());
    process.producer = TRY(privatecontrol::RandomText());
  }
  env = ComputerUseSpawnEnv(std::move(env), process);
  return Ok();
}

void Record::FinishComputerUseOnClose() {
  ConsumerPtr held;
  {
    const std::lock_guard lock(mu);
    held = computer_use.consumer;
  }
  if (held) Finish(*this, held, false);
}

Result<void> Supervisor::PrepareComputerUse(const ComputerUsePrepare& request) {
  Record& r = *record_;
  if (!KnownMode(request.mode)) return Fail(ErrUnsupportedMode);
  if (request.owner_key.empty() || request.owner_key.size() > kMaxOwnerKey || request.session_id.empty() ||
      request.session_id.size() > kMaxId || request.operation_id.empty() || request.operation_id.size() > kMaxId ||
      request.presentation_id.size() > kMaxId) {
    return Fail(ErrInvalidOwner);
  }
  TRY(RequestAdmission(r, request));
  ConsumerPtr consumer;
  bool update = false;
  {
    const std::lock_guard lock(r.mu);
    if (!r.child || r.child != r.computer_use_process.child || r.computer_use_process.secret.empty()) {
      return Fail(ErrNeedsManagedKernel);
    }
    if (const ConsumerPtr& held = r.computer_use.consumer) {
      const bool same_owner =
          held->request.owner_key == request.owner_key && held->request.session_id == request.session_id;
      if (!held->preparing && !held->revoked && same_owner && held->request.mode == request.mode &&
          held->request.workstation_id == request.workstation_id) {
        held->preparing = true;
        consumer = held;
        update = true;
      } else {
        return Fail(errors::Make<computeruse::ComputerUseHeldError>(
            std::string(same_owner ? computeruse::kReleasing : computeruse::kBusy)));
      }
    } else {
      const bool host = request.mode == computeruse::kModeHost;
      consumer = std::make_shared<ComputerUseConsumer>(host ? r.computer_use.window_scope
                                                            : computeruse::ComputerUseWindowScopePort{});
      consumer->process = r.computer_use_process;
      consumer->request = request;
      consumer->started = r.computer_use_timings.clock->Steady();
      if (host && !request.presentation_id.empty()) consumer->presentation = r.computer_use.presentation;
      if (host) consumer->windows.Requested(request);
      r.computer_use.consumer = consumer;
    }
  }
  return update ? PrepareUpdate(r, consumer, request) : PrepareFirst(r, consumer, request);
}

bool Supervisor::ComputerUsePresentationAllowed() {
  return ModeAdmission(*record_, computeruse::kModeHost).has_value();
}

void Supervisor::SetComputerUseEntryGate(computeruse::ComputerUseEntryGate gate) {
  const std::lock_guard lock(record_->mu);
  record_->computer_use.entry_gate = std::move(gate);
}

void Supervisor::SetComputerUsePresentation(computeruse::ComputerUsePresentationPort port) {
  const std::lock_guard lock(record_->mu);
  record_->computer_use.presentation = std::move(port);
}

void Supervisor::SetComputerUseWindowScope(computeruse::ComputerUseWindowScopePort port) {
  const std::lock_guard lock(record_->mu);
  record_->computer_use.window_scope = std::move(port);
}

void Supervisor::SetComputerUseAudit(computeruse::ComputerUseAudit audit) {
  const std::lock_guard lock(record_->mu);
  record_->computer_use.audit = std::move(audit);
}

void Supervisor::ComputerUsePolicyChanged() {
  const std::lock_guard lock(record_->mu);
  if (record_->computer_use.consumer) record_->computer_use.consumer->Wake();
}

bool Supervisor::RevokeComputerUsePresentation(const ComputerUsePresentationOwner& owner) {
  Record& r = *record_;
  const std::lock_guard lock(r.mu);
  const ConsumerPtr& c = r.computer_use.consumer;
  if (!c || OwnerOf(*c) != owner || !r.child || r.child != c->process.child ||
      r.computer_use_process.producer != owner.generation) {
    return false;
  }
  c->revoked = true;
  c->Wake();
  return true;
}

bool Supervisor::RevokeAnyComputerUse() {
  const std::lock_guard lock(record_->mu);
  const ConsumerPtr& c = record_->computer_use.consumer;
  if (!c || c->revoked) return false;
  c->revoked = true;
  c->Wake();
  return true;
}

bool Supervisor::ParkComputerUseWindows(const std::string& owner_key, bool park) {
  ConsumerPtr host;
  bool revoked = false;
  {
    const std::lock_guard lock(record_->mu);
    const ConsumerPtr& c = record_->computer_use.consumer;
    if (!c || owner_key.empty() || owner_key != c->request.owner_key || c->request.mode != computeruse::kModeHost) {
      return false;
    }
    host = c;
    revoked = c->revoked;
  }
  return host->windows.Parked(park, revoked);
}

}  // namespace zolt::sidecar
