#include "backend/adapters/cliinstall/installresult/coded_error.h"

#include <string>

#include <gtest/gtest.h>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::cliinstall::installresult {
namespace {

const CodedError& Coded(const Error& err) {
  const auto* coded = dynamic_cast<const CodedError*>(&err.node());
  if (coded == nullptr) throw std::runtime_error("not a coded error: " + err.Text());
  return *coded;
}

TEST(ToCoded, MapsEachFailureToACodeOfItsStage) {
  const Error plain("digest differs");
  const struct {
    const char* name;
    Error input;
    std::string stage;
    std::string want_code;
    std::string want_text;
  } cases[] = {
      {"plain error gets the stage default", plain, "verify", "VERIFY_CHECKSUM_MISMATCH",
       "verify VERIFY_CHECKSUM_MISMATCH: digest differs"},
      {"allowed code with empty stage gets the stage",
       NewCodedError(kCodeFileLocked, "", Error("in use")), "place", "FILE_LOCKED",
       "place FILE_LOCKED: in use"},
      {"code not allowed becomes the default with the old code in the cause",
       NewCodedError(kCodeFileLocked, "", Error("in use")), "verify", "VERIFY_CHECKSUM_MISMATCH",
       "verify VERIFY_CHECKSUM_MISMATCH: in use (original code FILE_LOCKED)"},
      {"unsupported platform from resolve", NewCodedError(kCodePreflightUnsupportedPlatform, "resolve", Error("no row")),
       "resolve", "SOURCE_RESOLVE_FAIL", "resolve SOURCE_RESOLVE_FAIL: no row (original code PREFLIGHT_UNSUPPORTED_PLATFORM)"},
      {"cancellation in reconcile is interrupted", NewCodedError(kCodeCancelled, "reconcile", Error("stop")),
       "reconcile", "INTERRUPTED", "reconcile INTERRUPTED: stop (original code CANCELLED)"},
      {"cancellation keeps its code elsewhere", NewCodedError(kCodeCancelled, "", Error("stop")), "acquire",
       "CANCELLED", "acquire CANCELLED: stop"},
      {"done stage", plain, "done", "INTERRUPTED", "done INTERRUPTED: digest differs"},
      {"unknown stage", NewCodedError(kCodeSmokeFail, "validate", Error("x")), "elsewhere", "INTERRUPTED",
       "elsewhere INTERRUPTED: x (original code SMOKE_FAIL)"},
      {"allowed set is the given stage's, not the stored one's",
       NewCodedError(kCodeSmokeFail, "verify", Error("x")), "validate", "SMOKE_FAIL", "verify SMOKE_FAIL: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = ToCoded(c.input, c.stage);
    EXPECT_EQ(Coded(out).code, c.want_code);
    EXPECT_EQ(out.Text(), c.want_text);
  }
}

TEST(ToCoded, AllowedRecordWithStageComesBackItself) {
  const Error raised = NewCodedError(kCodeSmokeFail, "validate", Error("exit 3"));
  EXPECT_TRUE(ToCoded(raised, "validate").SameAs(raised));

  // Found through wrapping: the inner record, not the outer wrapper.
  const Error wrapped = errors::Wrap(errors::Wrap(raised, "run smoke"), "stage validate");
  const Error out = ToCoded(wrapped, "validate");
  EXPECT_TRUE(out.SameAs(raised));
  EXPECT_EQ(out.Text(), "validate SMOKE_FAIL: exit 3");
}

TEST(ToCoded, OutermostCodedErrorDecides) {
  const Error inner = NewCodedError(kCodeSmokeFail, "validate", Error("inner"));
  const Error outer = NewCodedError(kCodeCancelled, "validate", inner);
  EXPECT_TRUE(ToCoded(outer, "validate").SameAs(outer));
}

TEST(ToCoded, ReplacedCauseDoesNotWrapTheOldOne) {
  const Error cause("store busy");
  const Error out = ToCoded(NewCodedError(kCodeFileLocked, "", cause), "verify");
  EXPECT_FALSE(errors::Is(out, cause));
  EXPECT_EQ(Coded(out).stage, "verify");
}

TEST(ToCoded, CauseStaysMatchableThroughTheRecord) {
  const Error out = ToCoded(errors::Wrap(ctx::ErrCanceled, "download"), "acquire");
  EXPECT_TRUE(errors::Is(out, ctx::ErrCanceled));
  EXPECT_EQ(Coded(out).code, "ACQUIRE_CORRUPT_PARTIAL");
}

TEST(CodedError, TextIsStageCodeAndCause) {
  EXPECT_EQ(NewCodedError(kCodePlaceInUse, kStagePlace, Error("C")).Text(), "place PLACE_IN_USE: C");
  EXPECT_EQ(NewCodedError(kCodeFileLocked, "", Error("C")).Text(), " FILE_LOCKED: C");
}

TEST(StageTable, DefaultsAndAllowedCodes) {
  const struct {
    std::string_view stage;
    std::string_view default_code;
  } defaults[] = {
      {kStageReconcile, kCodeInterrupted},       {kStageResolve, kCodeSourceResolveFail},
      {kStagePreflight, kCodePreflightPermission}, {kStageAcquire, kCodeAcquireCorruptPartial},
      {kStageVerify, kCodeVerifyChecksumMismatch}, {kStagePlace, kCodePlaceUnwritable},
      {kStageRuntimeProvision, kCodeRuntimeMissing}, {kStageConfigure, kCodeConfigureInteractiveRequired},
      {kStageValidate, kCodeSmokeFail},           {kStageAdopt, kCodeInterrupted},
      {kStageDone, kCodeInterrupted},
  };
  for (const auto& d : defaults) {
    SCOPED_TRACE(std::string(d.stage));
    EXPECT_EQ(StageDefaultCode(d.stage), d.default_code);
    // Every stage of the walk may report its own default, except the names
    // outside the table.
    EXPECT_EQ(StageAllows(d.stage, d.default_code), d.stage != kStageDone);
  }
  EXPECT_FALSE(StageAllows(kStageReconcile, kCodeCancelled));
  EXPECT_TRUE(StageAllows(kStageAdopt, kCodeCancelled));
  EXPECT_TRUE(StageAllows(kStageRuntimeProvision, kCodeVerifyChecksumMismatch));
  EXPECT_FALSE(StageAllows(kStageValidate, kCodeCancelTooLate));
}

}  // namespace
}  // namespace zolt::cliinstall::installresult
