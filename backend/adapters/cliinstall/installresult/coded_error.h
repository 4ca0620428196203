#pragma once
// Install failures as machine-readable values: the closed set of error codes
// (upper snake case), the stage names of the install walk, and CodedError, the
// error node that carries code, stage and cause. ToCoded turns any error into a
// coded error of one stage, so a stage can only report a code of its own row.
//
// The code and stage types are plain text: codes and stages travel through
// journals, ledgers and snapshots as text, and a value read back that this build
// does not know stays intact.
//
// Thread-safety: all functions are pure; any thread.

#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace zolt::cliinstall::installresult {

// --- Error codes ---------------------------------------------------------

using ErrorCode = std::string;

inline constexpr std::string_view kCodeCancelled = "CANCELLED";
inline constexpr std::string_view kCodeInterrupted = "INTERRUPTED";
inline constexpr std::string_view kCodeRollbackFailed = "ROLLBACK_FAILED";
inline constexpr std::string_view kCodeDiskFullDuringWrite = "DISK_FULL_DURING_WRITE";
inline constexpr std::string_view kCodePermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kCodeFileLocked = "FILE_LOCKED";
inline constexpr std::string_view kCodeSourceResolveFail = "SOURCE_RESOLVE_FAIL";
inline constexpr std::string_view kCodeSourceAllDown = "SOURCE_ALL_DOWN";
inline constexpr std::string_view kCodePreflightDiskFull = "PREFLIGHT_DISK_FULL";
inline constexpr std::string_view kCodePreflightUnsupportedPlatform = "PREFLIGHT_UNSUPPORTED_PLATFORM";
inline constexpr std::string_view kCodePreflightPermission = "PREFLIGHT_PERMISSION";
inline constexpr std::string_view kCodeAcquireTimeout = "ACQUIRE_TIMEOUT";
inline constexpr std::string_view kCodeAcquireCorruptPartial = "ACQUIRE_CORRUPT_PARTIAL";
inline constexpr std::string_view kCodeVerifyChecksumMismatch = "VERIFY_CHECKSUM_MISMATCH";
inline constexpr std::string_view kCodePlaceUnwritable = "PLACE_UNWRITABLE";
inline constexpr std::string_view kCodePlaceInUse = "PLACE_IN_USE";
inline constexpr std::string_view kCodeGenerationConflict = "GENERATION_CONFLICT";
inline constexpr std::string_view kCodeRuntimeMissing = "RUNTIME_MISSING";
inline constexpr std::string_view kCodeRuntimeUnsupported = "RUNTIME_UNSUPPORTED";
inline constexpr std::string_view kCodeConfigureInteractiveRequired = "CONFIGURE_INTERACTIVE_REQUIRED";
inline constexpr std::string_view kCodeSmokeFail = "SMOKE_FAIL";
inline constexpr std::string_view kCodeConcurrentTask = "CONCURRENT_TASK";
inline constexpr std::string_view kCodeCancelTooLate = "CANCEL_TOO_LATE";

// --- Stages --------------------------------------------------------------

using StageID = std::string;

// The walk's stages in walk order; `done` only names the run's closing ledger
// lines, `reconcile` the repair before the walk.
inline constexpr std::string_view kStageResolve = "resolve";
inline constexpr std::string_view kStagePreflight = "preflight";
inline constexpr std::string_view kStageAcquire = "acquire";
inline constexpr std::string_view kStageVerify = "verify";
inline constexpr std::string_view kStagePlace = "place";
inline constexpr std::string_view kStageRuntimeProvision = "runtime_provision";
inline constexpr std::string_view kStageConfigure = "configure";
inline constexpr std::string_view kStageValidate = "validate";
inline constexpr std::string_view kStageAdopt = "adopt";
inline constexpr std::string_view kStageDone = "done";
inline constexpr std::string_view kStageReconcile = "reconcile";

// True when `stage` may report `code`: the stage's row of allowed codes. A
// stage outside the table (`done`, unknown names) allows nothing.
bool StageAllows(std::string_view stage, std::string_view code);

// The code a failure of `stage` gets when it carries none it may report:
// reconcile INTERRUPTED, resolve SOURCE_RESOLVE_FAIL, preflight
// PREFLIGHT_PERMISSION, acquire ACQUIRE_CORRUPT_PARTIAL, verify
// VERIFY_CHECKSUM_MISMATCH, place PLACE_UNWRITABLE, runtime_provision
// RUNTIME_MISSING, configure CONFIGURE_INTERACTIVE_REQUIRED, validate SMOKE_FAIL,
// adopt and every other name INTERRUPTED.
ErrorCode StageDefaultCode(std::string_view stage);

// --- CodedError ----------------------------------------------------------

// An install failure: code, stage (may be empty when the raiser does not know
// it; ToCoded fills it) and cause. Text: "<stage> <code>: <cause text>" (an
// empty stage leaves a leading blank). Unwraps to the cause, so errors::Is
// sees a cancellation or a store error through it. Find the outermost one in
// an error's tree with errors::As<CodedError>.
struct CodedError final : ErrorNode {
  CodedError(ErrorCode code, StageID stage, Error err)
      : code(std::move(code)), stage(std::move(stage)), err(std::move(err)) {}
  ErrorCode code;
  StageID stage;
  Error err;

  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// A new coded error.
Error NewCodedError(std::string_view code, std::string_view stage, Error cause);

// The coded error that a failure `err` of stage `stage` reports; never fails.
// The first CodedError met from the outside in decides:
//  - none: a new coded error with the stage's default code, stage `stage` and
//    `err` itself as cause;
//  - one whose code `stage` allows: that very error node when its stage is
//    already set (Error::SameAs holds), else a copy of it with the stage set to
//    `stage` (errors are immutable, so the found node is not changed in place);
//  - one whose code `stage` does not allow: a new coded error with the stage's
//    default code, stage `stage`, and as cause a new plain error reading
//    "<found cause text> (original code <found code>)" that does not wrap the
//    old cause.
// The allowed set is `stage`'s, whatever stage the found error names.
// Always returns an Error whose node is a CodedError.
Error ToCoded(const Error& err, std::string_view stage);

}  // namespace zolt::cliinstall::installresult
