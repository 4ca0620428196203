#pragma once
// The enterprise session signals the app object keeps for the page: which
// renderer is the ready one, so that retained session verdicts reach each
// new renderer once. The app object makes it with no served origins; the
// enterprise glue fills in the verdicts it retains.
//
// Thread-safety: any thread; one lock guards the claimed renderer.
#include <cstdint>
#include <mutex>
#include <optional>

namespace zolt::apphost {

class SessionSignals {
 public:
  // Claims `renderer` as the ready renderer when none is claimed; a newly
  // claimed renderer is the one retained verdicts go to. True when it was
  // newly claimed.
  bool ReplayForRenderer(std::uint64_t session_transitions, double renderer);
  // Forgets `renderer` when it is the claimed one, so the next renderer can
  // claim.
  void RendererGone(double renderer);

  std::optional<double> ClaimedRenderer() const;

 private:
  mutable std::mutex mu_;
  std::optional<double> claimed_;  // Guarded by mu_.
};

}  // namespace zolt::apphost
