#pragma once
// The quit gate: every close request of the main window passes BeforeClose,
// which asks the pages whether agent sessions are still working before it lets
// the quit through. When none is, or when the pages cannot answer in time, the
// quit goes ahead; when some are, one page shows a confirmation dialog and the
// gate waits for the user's answer. Every wait on the pages has a deadline
// after which the gate fails open: it grants the quit as if the page had
// agreed, and reports why.
//
// The gate talks to the pages only through page events ("zolt:quit:*"): it
// emits through Host::emit and receives the pages' answers through the
// handlers Listen registers. Several pages may take part at once; each one is
// a host, named by a host id and an incarnation (one load of the page).
//
//   auto gate = quitgate::NewCoordinator({.has_runtime = ..., .emit = ..., ...});
//   gate->Listen([&](std::string name, quitgate::Handler handler) { hub.On(name, handler); });
//   bool refuse = gate->BeforeClose();  // from the shell's before-close hook
//   ...
//   gate->BeginShutdown();              // the shutdown hook runs: the gate stands aside
//
// Thread-safety: any thread. One mutex guards the gate; the Host callbacks
// that act (emit, present_window, hide_window, begin_visual_shutdown, quit),
// the timers and the fail-open reporter are called only after it is released.
// has_runtime and visual_shutdown_started are queried while it is held, so
// they must neither block nor call back into the gate. No call blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/appwiring/quitgate/state.h"

namespace zolt::quitgate {

// How long the pages have to answer a probe, and to acknowledge a
// confirmation request.
inline constexpr std::chrono::milliseconds kProbeDeadline{750};
inline constexpr std::chrono::milliseconds kDeliveryDeadline{750};
// After this long without an acknowledgement the dialog may move to another
// host; after this long without any host the quit goes ahead.
inline constexpr std::chrono::milliseconds kSelectionDelay{100};
inline constexpr std::chrono::milliseconds kHostDepartedDelay{100};
// The most hosts the gate keeps track of.
inline constexpr std::size_t kMaxHosts = 64;

// The page events of the handshake.
inline constexpr std::string_view kHostReadyEvent = "zolt:quit:session-host-ready";
inline constexpr std::string_view kHostNotReadyEvent = "zolt:quit:session-host-not-ready";
inline constexpr std::string_view kProbeEvent = "zolt:quit:session-probe";
inline constexpr std::string_view kSnapshotEvent = "zolt:quit:session-snapshot";
inline constexpr std::string_view kConfirmEvent = "zolt:quit:session-confirm";
inline constexpr std::string_view kReceivedEvent = "zolt:quit:session-confirmation-received";
inline constexpr std::string_view kConfirmedEvent = "zolt:quit:session-confirmed";
inline constexpr std::string_view kCancelEvent = "zolt:quit:session-cancel";
inline constexpr std::string_view kAbortedEvent = "zolt:quit:aborted";

// The fail-open reasons, as reported.
inline constexpr std::string_view kNoHost = "no_host";
inline constexpr std::string_view kProbeDeadlineReason = "probe_deadline";
inline constexpr std::string_view kRuntimeUnavailable = "runtime_unavailable";
inline constexpr std::string_view kHostDeparted = "host_departed";
inline constexpr std::string_view kConfirmationDeliveryTimeout = "confirmation_delivery_timeout";
inline constexpr std::string_view kConfirmationUnavailable = "confirmation_unavailable";

// What the app supplies. Every callback must be set.
struct Host {
  // Whether the window shell has handed the app its window context.
  std::function<bool()> has_runtime;
  // Emits a page event with one data value.
  std::function<void(std::string_view name, const nlohmann::json& data)> emit;
  // Shows the application and its main window.
  std::function<void()> present_window;
  std::function<void()> hide_window;
  // Whether the app's visual shutdown has begun.
  std::function<bool()> visual_shutdown_started;
  std::function<void()> begin_visual_shutdown;
  // Asks the shell to quit; the shell calls BeforeClose again.
  std::function<void()> quit;
};

// Receives a page event's argument list (a JSON array).
using Handler = std::function<void(const nlohmann::json& args)>;
// Registers `handler` for the page event `name`.
using Register = std::function<void(std::string name, Handler handler)>;
// Runs `fn` once, on a task of its own, after `delay`.
using AfterFunc = std::function<void(std::chrono::nanoseconds delay, std::function<void()> fn)>;
// Reports a fail-open: the phase before the quit was granted, the attempt and
// the reason.
using FailOpenReporter = std::function<void(std::string_view phase, std::uint64_t generation, std::string_view reason)>;

struct Options {
  // Absent: a one-shot timer on a named task. Tests pass their own clock.
  AfterFunc after_func;
  // Absent: DefaultFailOpenReport.
  FailOpenReporter report_fail_open;
};

class Coordinator;

// A gate in phase "idle" with no host known. Shared by the app and by the
// handlers and timers it starts, which hold it weakly: once the app lets go,
// they do nothing.
std::shared_ptr<Coordinator> NewCoordinator(Host host, Options options = {});

// Writes the warning "quit: renderer gate failed open" to the app log with
// domain "app", the phase, the generation and the reason.
void DefaultFailOpenReport(std::string_view phase, std::uint64_t generation, std::string_view reason);

class Coordinator : public std::enable_shared_from_this<Coordinator> {
  struct PassKey {};

 public:
  Coordinator(PassKey, Host host, Options options);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Registers the handlers of the six page events the gate listens to:
  // host ready, host not ready, snapshot, confirmation received, confirmed
  // and cancel, in this order. Events whose payload does not decode are
  // ignored.
  void Listen(const Register& register_handler);

  // For every close request: true refuses the close for now (the quit goes on
  // through the pages' answers and the timers), false lets it proceed.
  bool BeforeClose();

  // The gate stands aside: from now on every close is allowed and every
  // event, timer and delivery is ignored. True the first time only.
  bool BeginShutdown();
  bool ShutdownStarted() const { return shutdown_.load(); }

 private:
  friend std::shared_ptr<Coordinator> NewCoordinator(Host host, Options options);

  struct HostKey {
    std::string id;
    std::string incarnation;
    auto operator<=>(const HostKey&) const = default;
  };
  struct HostEntry {
    std::uint64_t order = 0;      // Registration number; larger is newer.
    std::uint64_t idle_for = 0;   // Generation of the last report of no work; 0 never.
    std::uint64_t proved_at = 0;  // Probe attempt of the last accepted snapshot; 0 never.
  };
  // The confirmation request on its way to a host.
  struct ConfirmationDelivery {
    std::uint64_t generation = 0;
    std::uint64_t attempt = 0;  // 0: none made yet.
    HostKey host;
    bool pending = false;  // No receipt yet.
    std::uint64_t probe_attempt = 0;
  };
  struct Receipt {
    std::uint64_t generation = 0;
    std::uint64_t attempt = 0;
    HostKey host;
  };
  using Condition = std::function<bool()>;  // Evaluated under mu_.

  void HostReady(HostKey key);
  void HostNotReady(HostKey key);
  void HandleSnapshot(std::uint64_t generation, std::uint64_t probe_attempt, std::int64_t count, HostKey key);
  void Received(const Receipt& receipt);
  void Confirmed(const Receipt& receipt);
  void Cancelled(const Receipt& receipt);

  void EmitProbe(std::uint64_t generation);
  void ConfirmOn(std::uint64_t generation, const HostKey& host, std::int64_t count);
  void AwaitConfirmation(std::uint64_t generation);
  void SelectionReady(std::uint64_t generation, std::uint64_t budget);
  bool PresentDialog(std::uint64_t generation, std::int64_t count, const ConfirmationDelivery& delivery);
  bool FailOpen(std::uint64_t generation, bool request_quit, std::string_view reason, const Condition& condition);
  void Finish(std::uint64_t generation, bool request_quit);
  void After(std::chrono::nanoseconds delay, std::function<void(Coordinator&)> fn);

  // Under mu_.
  bool Proved(const HostKey& key) const;
  bool AllIdleAndProved(std::uint64_t generation) const;
  bool Prove(const HostKey& key);
  std::optional<HostKey> MoveDialog();
  bool DeliveryCurrent(const ConfirmationDelivery& delivery) const;
  bool ReceiptCurrent(const Receipt& receipt) const;
  bool Leaving() const;

  const Host host_;
  const AfterFunc after_func_;
  const FailOpenReporter report_fail_open_;

  mutable std::mutex mu_;
  State state_;                             // Guarded by mu_.
  std::map<HostKey, HostEntry> hosts_;      // Guarded by mu_; at most kMaxHosts.
  std::set<std::string> retired_;           // Guarded by mu_: incarnations gone for good.
  std::uint64_t host_order_ = 0;            // Guarded by mu_.
  HostKey dialog_;                          // Guarded by mu_.
  std::uint64_t probe_attempt_ = 0;         // Guarded by mu_.
  bool registry_incomplete_ = false;        // Guarded by mu_; never cleared.
  std::uint64_t delivery_budget_ = 0;       // Guarded by mu_: number of the latest wait.
  bool delivery_selection_ready_ = false;   // Guarded by mu_.
  ConfirmationDelivery delivery_;           // Guarded by mu_.
  std::uint64_t next_delivery_ = 0;         // Guarded by mu_.
  std::atomic<bool> shutdown_{false};       // Set under mu_; read without it.
};

}  // namespace zolt::quitgate
