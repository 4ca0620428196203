#include "backend/modules/sidecar/wiring/provenance_gate.h"

#include <utility>

#include "backend/modules/sidecar/memorygovernance/overlay_publisher.h"

namespace zolt::sidecar::wiring {

void WireMemoryProvenanceGate(PreSwitchReader pre_switch) {
  if (!pre_switch) {
    memorygovernance::SetMemoryProvenanceGate({});
    return;
  }
  memorygovernance::SetMemoryProvenanceGate(
      [pre_switch = std::move(pre_switch)] { return pre_switch("memory-provenance-gate", false); });
}

}  // namespace zolt::sidecar::wiring
