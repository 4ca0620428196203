#pragma once
// The supervisor's timings and thresholds. Internal to the supervisor's
// module. A plain value: copied into every record; no setting changes them.
// Tests shorten them on their own record.

#include <array>
#include <chrono>

#include "backend/adapters/sidecar/health_probe.h"

namespace zolt::sidecar {

struct Tunables {
  std::chrono::nanoseconds spawn_ready_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds spawn_ready_poll_interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds adopt_poll_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds liveness_probe_interval = std::chrono::seconds(15);
  int liveness_failure_threshold = 9;
  std::chrono::nanoseconds healthy_run_reset = std::chrono::seconds(5);
  std::chrono::nanoseconds gateway_graceful_stop_timeout = std::chrono::seconds(8);
  ProbeBudget probe_budget{};
  std::array<std::chrono::nanoseconds, 5> backoff = {
      std::chrono::milliseconds(150), std::chrono::milliseconds(300), std::chrono::milliseconds(600),
      std::chrono::milliseconds(1200), std::chrono::milliseconds(2400)};
  // How long Stop and Restart wait for the old supervise task to end.
  std::chrono::nanoseconds supervise_exit_wait = std::chrono::seconds(5);
  // How long a killed child is waited for.
  std::chrono::nanoseconds kill_wait = std::chrono::seconds(2);
  // How long the output of an exited child is drained while a descendant
  // still holds it open.
  std::chrono::nanoseconds spawn_wait_delay = std::chrono::seconds(5);
  // A round of failures ends no earlier than this after its first failure,
  // and only after `round_min_attempts` counted failures.
  std::chrono::nanoseconds round_min_duration = std::chrono::seconds(60);
  int round_min_attempts = 5;
  // Binary-change failures within this of the first of their run are forgiven.
  std::chrono::nanoseconds transient_forgive_window = std::chrono::seconds(30);
  // A ready child that stays up this long resets the safe-boot count.
  std::chrono::nanoseconds safe_boot_stable_period = std::chrono::seconds(300);
  // TCP connect budget when proving that nothing listens on the old port.
  std::chrono::nanoseconds port_proof_budget = std::chrono::milliseconds(300);
  // How long a question about the running engine's memory placement waits
  // for the engine's answer.
  std::chrono::nanoseconds placement_wait = std::chrono::seconds(5);
  // The first delay before re-arming online authorization again; doubled
  // for each further retry.
  std::chrono::nanoseconds online_authz_retry_base = std::chrono::seconds(2);
  // The native host bootstrap: the whole delivery, the engine's first signed
  // call (counted from the start of delivery), its readiness handshake
  // (counted from that call), the exit probe's period while waiting for the
  // call, and the contact time past which the contact is logged as slow.
  std::chrono::nanoseconds native_delivery_bound = std::chrono::seconds(30);
  std::chrono::nanoseconds native_contact_bound = std::chrono::seconds(15);
  std::chrono::nanoseconds native_ready_bound = std::chrono::seconds(5);
  std::chrono::nanoseconds native_exit_poll = std::chrono::milliseconds(100);
  std::chrono::nanoseconds native_slow_contact = std::chrono::seconds(5);
};

}  // namespace zolt::sidecar
