#include "backend/appwiring/quitgate/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolt::quitgate {
namespace {

enum class Op {
  kBegin,
  kSnapshot,
  kConfirm,
  kFailOpenConfirmation,
  kFailOpenProbe,
  kGrant,
  kCancel,
  kConsume,
  kReset,
  kResetAll,
};

struct Step {
  Op op;
  std::uint64_t generation;  // for the ops that take one
  std::int64_t count;        // for Snapshot
  std::string want;          // the result as text: an action, "true"/"false", or "<generation>/<bool>" for Begin
  std::string phase;         // the phase afterwards
};

std::string Apply(State& state, const Step& step) {
  const auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  switch (step.op) {
    case Op::kBegin: {
      const auto [generation, began] = state.BeginProbe();
      return std::to_string(generation) + "/" + text(began);
    }
    case Op::kSnapshot:
      return std::string(state.Snapshot(step.generation, step.count));
    case Op::kConfirm:
      return text(state.Confirm(step.generation));
    case Op::kFailOpenConfirmation:
      return text(state.FailOpenConfirmation(step.generation));
    case Op::kFailOpenProbe:
      return text(state.FailOpenProbe(step.generation));
    case Op::kGrant:
      return text(state.GrantFinalPermit(step.generation));
    case Op::kCancel:
      return std::string(state.Cancel(step.generation));
    case Op::kConsume:
      return std::string(state.ConsumeFinalPermit());
    case Op::kReset:
      return text(state.Reset(step.generation));
    case Op::kResetAll:
      state.ResetAll();
      return "";
  }
  return "?";
}

TEST(QuitStateTest, Transitions) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"all idle answers, then the close passes once",
       {{Op::kBegin, 0, 0, "1/true", "probing"},
        {Op::kBegin, 0, 0, "1/false", "probing"},
        {Op::kSnapshot, 1, 0, "continue", "probing"},
        {Op::kGrant, 1, 0, "true", "finalizing"},
        {Op::kGrant, 1, 0, "false", "finalizing"},
        {Op::kReset, 1, 0, "false", "finalizing"},
        {Op::kConsume, 0, 0, "permit_consumed", "exited"},
        {Op::kConsume, 0, 0, "rejected", "exited"},
        {Op::kReset, 1, 0, "false", "exited"}}},
      {"working sessions, user confirms",
       {{Op::kBegin, 0, 0, "1/true", "probing"},
        {Op::kSnapshot, 1, 3, "show_confirmation", "active_pending"},
        {Op::kSnapshot, 1, 0, "rejected", "active_pending"},
        {Op::kFailOpenProbe, 1, 0, "false", "active_pending"},
        {Op::kConfirm, 0, 0, "false", "active_pending"},
        {Op::kConfirm, 1, 0, "true", "finalizing"},
        {Op::kFailOpenConfirmation, 1, 0, "false", "finalizing"}}},
      {"cancel, then a new generation",
       {{Op::kBegin, 0, 0, "1/true", "probing"},
        {Op::kCancel, 1, 0, "rejected", "probing"},
        {Op::kSnapshot, 1, 2, "show_confirmation", "active_pending"},
        {Op::kCancel, 2, 0, "rejected", "active_pending"},
        {Op::kCancel, 1, 0, "cancelled", "idle"},
        {Op::kConfirm, 1, 0, "false", "idle"},
        {Op::kBegin, 0, 0, "2/true", "probing"},
        {Op::kSnapshot, 1, 0, "rejected", "probing"},
        {Op::kSnapshot, 2, -1, "rejected", "probing"},
        {Op::kFailOpenProbe, 2, 0, "true", "finalizing"}}},
      {"fail-open of the confirmation wait",
       {{Op::kBegin, 0, 0, "1/true", "probing"},
        {Op::kFailOpenConfirmation, 1, 0, "false", "probing"},
        {Op::kSnapshot, 1, 1, "show_confirmation", "active_pending"},
        {Op::kFailOpenConfirmation, 1, 0, "true", "finalizing"}}},
      {"reset and reset all keep the generation",
       {{Op::kBegin, 0, 0, "1/true", "probing"},
        {Op::kReset, 2, 0, "false", "probing"},
        {Op::kReset, 1, 0, "true", "idle"},
        {Op::kBegin, 0, 0, "2/true", "probing"},
        {Op::kGrant, 2, 0, "true", "finalizing"},
        {Op::kResetAll, 0, 0, "", "idle"},
        {Op::kConsume, 0, 0, "rejected", "idle"},
        {Op::kBegin, 0, 0, "3/true", "probing"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    State state;
    EXPECT_EQ(state.Phase(), "idle");
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Apply(state, tc.steps[i]), tc.steps[i].want);
      EXPECT_EQ(state.Phase(), tc.steps[i].phase);
    }
  }
}

TEST(QuitStateTest, CountAndPermitFollowThePhase) {
  State state;
  state.BeginProbe();
  EXPECT_EQ(state.Snapshot(1, 4), kShowConfirmation);
  EXPECT_EQ(state.WorkingCount(), 4);
  EXPECT_FALSE(state.FinalPermit());
  EXPECT_TRUE(state.Confirm(1));
  EXPECT_TRUE(state.FinalPermit());
  EXPECT_EQ(state.ConsumeFinalPermit(), kPermitConsumed);
  EXPECT_FALSE(state.FinalPermit());
  state.ResetAll();
  EXPECT_EQ(state.WorkingCount(), 0);
  EXPECT_EQ(state.Generation(), 1U);
}

}  // namespace
}  // namespace zolt::quitgate
