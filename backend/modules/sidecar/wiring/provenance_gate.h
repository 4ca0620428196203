#pragma once
// The memory provenance gate of the governance-overlay publisher: an engine
// that advertises only "memory_provenance_gate_v1" receives overlays while
// the pre-switch "memory-provenance-gate" is on (default off).
//
// Thread-safety: wiring on the boot task; the gate is read from the
// publisher's task.

#include <functional>
#include <string_view>

namespace zolt::sidecar::wiring {

// The pre-switch reader: (name, default) -> on.
using PreSwitchReader = std::function<bool(std::string_view name, bool fallback)>;

// Installs the gate that asks `pre_switch` for "memory-provenance-gate"
// with the default off; an empty reader leaves the gate closed.
void WireMemoryProvenanceGate(PreSwitchReader pre_switch);

}  // namespace zolt::sidecar::wiring
