#include "backend/appwiring/quitgate/coordinator.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "backend/appwiring/quitgate/payload.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::quitgate {
namespace {

using nlohmann::json;

void DefaultAfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // Never stopped: each operation checks whether its timer is still current.
  (void)ctx::AfterDelay(delay, std::move(fn));
}

bool Asking(std::string_view phase) { return phase == kProbing || phase == kActivePending; }

}  // namespace

void DefaultFailOpenReport(std::string_view phase, std::uint64_t generation, std::string_view reason) {
  applog::For("app").Warn("quit: renderer gate failed open",
                          {{"phase", phase}, {"generation", generation}, {"reason", reason}});
}

std::shared_ptr<Coordinator> NewCoordinator(Host host, Options options) {
  return std::make_shared<Coordinator>(Coordinator::PassKey{}, std::move(host), std::move(options));
}

Coordinator::Coordinator(PassKey, Host host, Options options)
    : host_(std::move(host)),
      after_func_(options.after_func ? std::move(options.after_func) : AfterFunc(DefaultAfterFunc)),
      report_fail_open_(options.report_fail_open ? std::move(options.report_fail_open)
                                                 : FailOpenReporter(DefaultFailOpenReport)) {}

void Coordinator::Listen(const Register& register_handler) {
  const std::weak_ptr<Coordinator> weak = weak_from_this();
  register_handler(std::string(kHostReadyEvent), [weak](const json& args) {
    const std::optional<HostPayload> p = DecodePayload<HostPayload>(args);
    if (!p || p->host_id.empty() || p->incarnation.empty()) return;
    if (const auto self = weak.lock()) self->HostReady({p->host_id, p->incarnation});
  });
  register_handler(std::string(kHostNotReadyEvent), [weak](const json& args) {
    const std::optional<HostPayload> p = DecodePayload<HostPayload>(args);
    if (!p || p->host_id.empty() || p->incarnation.empty()) return;
    if (const auto self = weak.lock()) self->HostNotReady({p->host_id, p->incarnation});
  });
  register_handler(std::string(kSnapshotEvent), [weak](const json& args) {
    const std::optional<SnapshotPayload> p = DecodePayload<SnapshotPayload>(args);
    if (!p || p->generation == 0 || p->probe_attempt == 0 || p->host_id.empty() || p->incarnation.empty() ||
        !p->working_count || *p->working_count < 0) {
      return;
    }
    if (const auto self = weak.lock()) {
      self->HandleSnapshot(p->generation, p->probe_attempt, *p->working_count, {p->host_id, p->incarnation});
    }
  });
  const auto receipt_handler = [weak](void (Coordinator::*answer)(const Receipt&)) {
    return [weak, answer](const json& args) {
      const std::optional<ConfirmationReceipt> p = DecodePayload<ConfirmationReceipt>(args);
      if (!p) return;
      if (const auto self = weak.lock()) ((*self).*answer)({p->generation, p->attempt, {p->host_id, p->incarnation}});
    };
  };
  register_handler(std::string(kReceivedEvent), receipt_handler(&Coordinator::Received));
  register_handler(std::string(kConfirmedEvent), receipt_handler(&Coordinator::Confirmed));
  register_handler(std::string(kCancelEvent), receipt_handler(&Coordinator::Cancelled));
}

void Coordinator::After(std::chrono::nanoseconds delay, std::function<void(Coordinator&)> fn) {
  after_func_(delay, [weak = weak_from_this(), fn = std::move(fn)] {
    if (const auto self = weak.lock()) fn(*self);
  });
}

// ---- close requests ----

bool Coordinator::BeforeClose() {
  std::unique_lock lock(mu_);
  const std::string_view phase = state_.Phase();
  if (shutdown_ || phase == kExited) return false;
  if (phase == kFinalizing) {
    if (state_.ConsumeFinalPermit() != kPermitConsumed) return true;
    lock.unlock();
    host_.begin_visual_shutdown();
    return false;
  }
  if (phase == kActivePending) {
    const std::uint64_t generation = state_.Generation();
    const HostKey dialog = dialog_;
    const std::int64_t count = state_.WorkingCount();
    lock.unlock();
    ConfirmOn(generation, dialog, count);
    return true;
  }
  if (phase != kIdle) return true;  // A probe is under way.

  const std::uint64_t generation = state_.BeginProbe().first;
  ++probe_attempt_;
  const bool any_host = !hosts_.empty() || registry_incomplete_;
  lock.unlock();

  After(kProbeDeadline, [generation](Coordinator& self) {
    self.FailOpen(generation, true, kProbeDeadlineReason, [&self] { return self.state_.Phase() == kProbing; });
  });
  if (!any_host) {
    const bool granted = FailOpen(generation, false, kNoHost,
                                  [this] { return hosts_.empty() && !registry_incomplete_; });
    return !granted;
  }
  EmitProbe(generation);
  return true;
}

void Coordinator::EmitProbe(std::uint64_t generation) {
  std::unique_lock lock(mu_);
  if (shutdown_) return;
  if (!host_.has_runtime()) {
    lock.unlock();
    FailOpen(generation, true, kRuntimeUnavailable, [this] { return state_.Phase() == kProbing; });
    return;
  }
  if (generation != state_.Generation() || !Asking(state_.Phase())) return;
  const json payload = {{"generation", generation}, {"probeAttempt", probe_attempt_}};
  lock.unlock();
  host_.emit(kProbeEvent, payload);
}

// ---- the host registry ----

bool Coordinator::Proved(const HostKey& key) const {
  const auto it = hosts_.find(key);
  return it != hosts_.end() && probe_attempt_ != 0 && it->second.proved_at == probe_attempt_;
}

bool Coordinator::AllIdleAndProved(std::uint64_t generation) const {
  for (const auto& [key, entry] : hosts_) {
    if (entry.idle_for != generation || !Proved(key)) return false;
  }
  return true;
}

void Coordinator::HostReady(HostKey key) {
  std::unique_lock lock(mu_);
  if (shutdown_ || retired_.contains(key.incarnation) || hosts_.contains(key)) return;
  if (hosts_.size() >= kMaxHosts) {
    registry_incomplete_ = true;
  } else {
    hosts_.emplace(std::move(key), HostEntry{.order = ++host_order_});
  }
  const std::string_view phase = state_.Phase();
  if (!Asking(phase)) return;
  // Every earlier answer lapses: each host must answer the new probe.
  ++probe_attempt_;
  const std::uint64_t generation = state_.Generation();
  lock.unlock();
  if (phase == kActivePending) AwaitConfirmation(generation);
  EmitProbe(generation);
}

void Coordinator::HostNotReady(HostKey key) {
  std::unique_lock lock(mu_);
  if (shutdown_) return;
  retired_.insert(key.incarnation);
  const auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  hosts_.erase(it);
  const bool was_dialog = key == dialog_;
  const std::uint64_t generation = state_.Generation();
  const std::string_view phase = state_.Phase();
  if (!hosts_.empty() && phase == kProbing && !registry_incomplete_ && AllIdleAndProved(generation) &&
      state_.GrantFinalPermit(generation)) {
    lock.unlock();
    Finish(generation, true);
    return;
  }
  const std::optional<HostKey> moved = MoveDialog();
  const bool wait = !moved && phase == kActivePending && was_dialog;
  const bool none_left = hosts_.empty();
  const std::int64_t count = state_.WorkingCount();
  lock.unlock();
  if (moved) ConfirmOn(generation, *moved, count);
  if (wait) AwaitConfirmation(generation);
  if (none_left) {
    After(kHostDepartedDelay, [generation](Coordinator& self) {
      self.FailOpen(generation, true, kHostDeparted,
                    [&self] { return self.hosts_.empty() && !self.registry_incomplete_; });
    });
  }
}

bool Coordinator::Prove(const HostKey& key) {
  if (!hosts_.contains(key) && hosts_.size() >= kMaxHosts) {
    registry_incomplete_ = true;
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      if (it->first != dialog_) {
        hosts_.erase(it);
        break;
      }
    }
  }
  auto it = hosts_.find(key);
  if (it == hosts_.end()) {
    if (hosts_.size() >= kMaxHosts) {
      registry_incomplete_ = true;
      return false;
    }
    it = hosts_.emplace(key, HostEntry{.order = ++host_order_}).first;
  }
  it->second.proved_at = probe_attempt_;
  return true;
}

// ---- answers ----

void Coordinator::HandleSnapshot(std::uint64_t generation, std::uint64_t probe_attempt, std::int64_t count,
                                 HostKey key) {
  std::unique_lock lock(mu_);
  const std::string_view phase = state_.Phase();
  if (shutdown_ || retired_.contains(key.incarnation) || generation != state_.Generation() ||
      probe_attempt != probe_attempt_ || !Asking(phase) || (!hosts_.contains(key) && !registry_incomplete_)) {
    return;
  }
  if (!Prove(key)) return;

  if (phase == kActivePending) {
    // The count was taken from the first host that reported work.
    std::optional<HostKey> deliver_to = MoveDialog();
    if (!deliver_to && key == dialog_ && delivery_.probe_attempt != probe_attempt_) deliver_to = key;
    const std::int64_t stored = state_.WorkingCount();
    lock.unlock();
    if (deliver_to) ConfirmOn(generation, *deliver_to, stored);
    return;
  }

  const std::string_view action = state_.Snapshot(generation, count);
  if (action == kShowConfirmation) {
    dialog_ = key;
    lock.unlock();
    ConfirmOn(generation, key, count);
    return;
  }
  if (action != kContinue) return;
  hosts_[key].idle_for = generation;
  if (!hosts_.empty() && !registry_incomplete_ && AllIdleAndProved(generation) &&
      state_.GrantFinalPermit(generation)) {
    lock.unlock();
    Finish(generation, true);
  }
}

bool Coordinator::ReceiptCurrent(const Receipt& receipt) const {
  return receipt.attempt != 0 && receipt.generation == delivery_.generation &&
         receipt.attempt == delivery_.attempt && receipt.host == delivery_.host && DeliveryCurrent(delivery_);
}

void Coordinator::Received(const Receipt& receipt) {
  const std::lock_guard lock(mu_);
  if (ReceiptCurrent(receipt)) delivery_.pending = false;
}

void Coordinator::Confirmed(const Receipt& receipt) {
  std::unique_lock lock(mu_);
  if (!ReceiptCurrent(receipt) || !state_.Confirm(receipt.generation)) return;
  lock.unlock();
  Finish(receipt.generation, true);
}

void Coordinator::Cancelled(const Receipt& receipt) {
  std::unique_lock lock(mu_);
  if (!ReceiptCurrent(receipt) || state_.Cancel(receipt.generation) != kCancelledAction) return;
  const bool runtime = host_.has_runtime();
  lock.unlock();
  if (runtime) host_.emit(kAbortedEvent, json{{"generation", receipt.generation}});
}

// ---- the confirmation ----

std::optional<Coordinator::HostKey> Coordinator::MoveDialog() {
  if (state_.Phase() != kActivePending) return std::nullopt;
  const bool registered = hosts_.contains(dialog_);
  if (registered && Proved(dialog_)) return std::nullopt;
  if (registered && !delivery_selection_ready_) return std::nullopt;
  const HostKey* newest = nullptr;
  std::uint64_t newest_order = 0;
  for (const auto& [key, entry] : hosts_) {
    if (Proved(key) && (newest == nullptr || entry.order > newest_order)) {
      newest = &key;
      newest_order = entry.order;
    }
  }
  if (newest == nullptr) return std::nullopt;
  dialog_ = *newest;
  return dialog_;
}

bool Coordinator::DeliveryCurrent(const ConfirmationDelivery& delivery) const {
  return delivery.attempt != 0 && !shutdown_ && state_.Phase() == kActivePending &&
         delivery.generation == state_.Generation() && delivery.attempt == delivery_.attempt &&
         delivery_.probe_attempt == probe_attempt_ && delivery.host == dialog_ && Proved(delivery.host);
}

void Coordinator::AwaitConfirmation(std::uint64_t generation) {
  std::unique_lock lock(mu_);
  if (shutdown_ || state_.Phase() != kActivePending || generation != state_.Generation()) return;
  if (delivery_.pending && delivery_.generation == generation) return;  // A wait is open.
  delivery_.pending = true;
  delivery_.attempt = 0;
  delivery_.generation = generation;
  delivery_selection_ready_ = false;
  const std::uint64_t budget = ++delivery_budget_;
  lock.unlock();
  After(kSelectionDelay, [generation, budget](Coordinator& self) { self.SelectionReady(generation, budget); });
  After(kDeliveryDeadline, [generation, budget](Coordinator& self) {
    self.FailOpen(generation, true, kConfirmationDeliveryTimeout, [&self, budget] {
      return self.state_.Phase() == kActivePending && self.delivery_.pending && self.delivery_budget_ == budget;
    });
  });
}

void Coordinator::SelectionReady(std::uint64_t generation, std::uint64_t budget) {
  std::unique_lock lock(mu_);
  if (shutdown_ || budget != delivery_budget_ || !delivery_.pending || delivery_.generation != generation ||
      generation != state_.Generation() || state_.Phase() != kActivePending) {
    return;
  }
  delivery_selection_ready_ = true;
  const std::optional<HostKey> moved = MoveDialog();
  const std::int64_t count = state_.WorkingCount();
  lock.unlock();
  if (moved) ConfirmOn(generation, *moved, count);
}

void Coordinator::ConfirmOn(std::uint64_t generation, const HostKey& host, std::int64_t count) {
  AwaitConfirmation(generation);
  std::unique_lock lock(mu_);
  if (shutdown_ || state_.Phase() != kActivePending || generation != state_.Generation() || host != dialog_ ||
      !Proved(host)) {
    return;
  }
  if (!DeliveryCurrent(delivery_) || delivery_.generation != generation) {
    delivery_ = {.generation = generation,
                 .attempt = ++next_delivery_,
                 .host = host,
                 .pending = true,
                 .probe_attempt = probe_attempt_};
  }
  const ConfirmationDelivery delivery = delivery_;
  lock.unlock();
  if (PresentDialog(generation, count, delivery)) return;
  FailOpen(generation, true, kConfirmationUnavailable,
           [this, &delivery] { return DeliveryCurrent(delivery) && delivery_.pending; });
}

bool Coordinator::Leaving() const { return shutdown_ || host_.visual_shutdown_started(); }

bool Coordinator::PresentDialog(std::uint64_t generation, std::int64_t count,
                                const ConfirmationDelivery& delivery) {
  const auto current = [&] {
    return generation == state_.Generation() && state_.Phase() == kActivePending && DeliveryCurrent(delivery);
  };
  {
    const std::lock_guard lock(mu_);
    if (Leaving() || !host_.has_runtime() || !current()) return false;
  }
  // Never bring the window back once the app has begun to leave.
  if (Leaving()) return false;
  host_.present_window();
  if (Leaving()) {
    host_.hide_window();
    return false;
  }
  std::unique_lock lock(mu_);
  if (Leaving() || !current()) {
    const bool hide = Leaving() || state_.Phase() != kActivePending;
    lock.unlock();
    if (hide) host_.hide_window();
    return false;
  }
  lock.unlock();
  host_.emit(kConfirmEvent, json{{"probeAttempt", delivery.probe_attempt},
                                 {"generation", generation},
                                 {"workingCount", count},
                                 {"hostId", delivery.host.id},
                                 {"incarnation", delivery.host.incarnation},
                                 {"attempt", delivery.attempt}});
  return true;
}

// ---- the outcome ----

bool Coordinator::FailOpen(std::uint64_t generation, bool request_quit, std::string_view reason,
                           const Condition& condition) {
  std::unique_lock lock(mu_);
  const std::string_view phase = state_.Phase();
  if (shutdown_ || generation != state_.Generation() || !condition()) return false;
  const bool granted = (phase == kProbing && state_.FailOpenProbe(generation)) ||
                       (phase == kActivePending && state_.FailOpenConfirmation(generation));
  if (!granted) return false;
  lock.unlock();
  report_fail_open_(phase, generation, reason);
  Finish(generation, request_quit);
  return true;
}

void Coordinator::Finish(std::uint64_t generation, bool request_quit) {
  {
    const std::lock_guard lock(mu_);
    if (shutdown_ || generation != state_.Generation() || state_.Phase() != kFinalizing) return;
  }
  host_.begin_visual_shutdown();
  if (request_quit) host_.quit();
}

bool Coordinator::BeginShutdown() {
  const std::lock_guard lock(mu_);
  if (shutdown_.exchange(true)) return false;
  hosts_.clear();
  retired_.clear();
  state_.ResetAll();
  return true;
}

}  // namespace zolt::quitgate
