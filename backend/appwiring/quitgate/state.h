#pragma once
// The quit state machine: which attempt to quit is under way, what the page
// reported for it, and whether the next close request may pass. Pure: the
// gate that holds one applies these rules under its own lock. Every
// transition names the attempt (generation) it is for, so a late answer or
// timer of an older attempt changes nothing.
//
// Thread-safety: none; the holder locks.

#include <cstdint>
#include <string_view>
#include <utility>

namespace zolt::quitgate {

inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kProbing = "probing";
inline constexpr std::string_view kActivePending = "active_pending";
inline constexpr std::string_view kFinalizing = "finalizing";
inline constexpr std::string_view kExited = "exited";

inline constexpr std::string_view kContinue = "continue";
inline constexpr std::string_view kShowConfirmation = "show_confirmation";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kCancelledAction = "cancelled";
inline constexpr std::string_view kPermitConsumed = "permit_consumed";

class State {
 public:
  std::string_view Phase() const { return phase_.empty() ? kIdle : phase_; }
  std::uint64_t Generation() const { return generation_; }
  std::int64_t WorkingCount() const { return working_count_; }
  bool FinalPermit() const { return final_permit_; }

  // From idle only: a new generation, now probing. Otherwise the current
  // generation and false.
  std::pair<std::uint64_t, bool> BeginProbe();
  // While probing the current generation: 0 continues, more asks for the
  // user's confirmation; anything else is rejected.
  std::string_view Snapshot(std::uint64_t generation, std::int64_t count);
  // From active_pending of the current generation without a permit.
  bool Confirm(std::uint64_t generation);
  bool FailOpenConfirmation(std::uint64_t generation);
  // From probing of the current generation without a permit.
  bool FailOpenProbe(std::uint64_t generation);
  // From probing or active_pending of the current generation without a permit.
  bool GrantFinalPermit(std::uint64_t generation);
  // From active_pending of the current generation: back to idle.
  std::string_view Cancel(std::uint64_t generation);
  // In finalizing with the permit: the close passes and the quit is over.
  std::string_view ConsumeFinalPermit();
  // Back to idle for the current generation, unless the quit is already
  // committed (finalizing or exited).
  bool Reset(std::uint64_t generation);
  // Back to idle whatever the phase; the generation is kept.
  void ResetAll();

 private:
  bool Finalize(std::uint64_t generation, std::string_view from_a, std::string_view from_b);
  void Clear(std::string_view phase);

  std::string_view phase_;
  std::uint64_t generation_ = 0;
  std::int64_t working_count_ = 0;
  bool final_permit_ = false;
};

}  // namespace zolt::quitgate
