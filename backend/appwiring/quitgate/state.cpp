#include "backend/appwiring/quitgate/state.h"

namespace zolt::quitgate {

void State::Clear(std::string_view phase) {
  phase_ = phase;
  working_count_ = 0;
  final_permit_ = false;
}

std::pair<std::uint64_t, bool> State::BeginProbe() {
  if (Phase() != kIdle) return {generation_, false};
  ++generation_;
  Clear(kProbing);
  return {generation_, true};
}

std::string_view State::Snapshot(std::uint64_t generation, std::int64_t count) {
  if (Phase() != kProbing || generation != generation_ || count < 0) return kRejected;
  working_count_ = count;
  if (count == 0) return kContinue;
  phase_ = kActivePending;
  return kShowConfirmation;
}

bool State::Finalize(std::uint64_t generation, std::string_view from_a, std::string_view from_b) {
  const std::string_view phase = Phase();
  if ((phase != from_a && phase != from_b) || generation != generation_ || final_permit_) return false;
  phase_ = kFinalizing;
  final_permit_ = true;
  return true;
}

bool State::Confirm(std::uint64_t generation) { return Finalize(generation, kActivePending, kActivePending); }
bool State::FailOpenConfirmation(std::uint64_t generation) {
  return Finalize(generation, kActivePending, kActivePending);
}
bool State::FailOpenProbe(std::uint64_t generation) { return Finalize(generation, kProbing, kProbing); }
bool State::GrantFinalPermit(std::uint64_t generation) { return Finalize(generation, kProbing, kActivePending); }

std::string_view State::Cancel(std::uint64_t generation) {
  if (Phase() != kActivePending || generation != generation_) return kRejected;
  Clear(kIdle);
  return kCancelledAction;
}

std::string_view State::ConsumeFinalPermit() {
  if (Phase() != kFinalizing || !final_permit_) return kRejected;
  final_permit_ = false;
  phase_ = kExited;
  return kPermitConsumed;
}

bool State::Reset(std::uint64_t generation) {
  const std::string_view phase = Phase();
  if (generation != generation_ || phase == kFinalizing || phase == kExited) return false;
  Clear(kIdle);
  return true;
}

void State::ResetAll() { Clear(kIdle); }

}  // namespace zolt::quitgate
