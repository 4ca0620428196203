#pragma once
// The wiring of the supervisor's two lock-file legs: the swarm consent lock
// reader over the managed policy slots, the engine's consent read over its
// gateway (GET /api/swarm/consent, 3 s, 64 KiB) and the confirmation built on
// it, and the refusal reporters that emit the audit event "policy_refused".
//
//   lockwiring::WireSwarmConsentLock(supervisor, governance, add_observer);
//   lockwiring::WireIMModuleGate(supervisor, governance, add_observer);
//
// Thread-safety: any thread; the returned operations too.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/lockfiles/consent.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::lockwiring {

// Registers a callback run on every managed or enterprise policy change.
using AddPolicyChangeObserver = std::function<void(std::function<void()> observer)>;

// The policy's locks: governance as `governance_present` says (absent: none)
// and every governed policy switched off, mapped to the consent keys it
// locks, with origin "managed".
lockfiles::SwarmConsentLocks ManagedConsentLocks(const std::function<bool()>& governance_present);

// The engine's own reading. Errors: "GET /api/swarm/consent failed", "GET
// /api/swarm/consent -> HTTP <status>", "GET /api/swarm/consent: decode
// failed".
lockfiles::SwarmConsentKernelReader KernelConsentReading(const Supervisor& supervisor);
// No error when exactly `fields` are locked in the engine's reading; else
// "kernel does not report <missing> as locked" or "kernel still reports
// <others> as locked".
lockfiles::SwarmConsentLockVerifier KernelConfirmsConsentLocks(lockfiles::SwarmConsentKernelReader reader);

void ReportRefusedConsentLocks(std::string_view cause, const std::vector<std::string>& fields);
void ReportRefusedIMModuleGate(std::string_view cause);

// Install the readers and reporters, and register the legs' policy
// observers. Nothing without a supervisor.
void WireSwarmConsentLock(Supervisor* supervisor, std::function<bool()> governance_present,
                          const AddPolicyChangeObserver& add_observer);
void WireIMModuleGate(Supervisor* supervisor, std::function<bool()> governance_present,
                      const AddPolicyChangeObserver& add_observer);

}  // namespace zolt::sidecar::lockwiring
