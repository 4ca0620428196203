#include "backend/adapters/cliinstall/installresult/coded_error.h"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::installresult {
namespace {

struct StageRow {
  std::string_view stage;
  std::initializer_list<std::string_view> allowed;
  std::string_view default_code;
};

// Built at compile time and only read, so it needs no lock.
const std::array<StageRow, 10>& StageTable() {
  static const std::array<StageRow, 10> table{{
      {kStageReconcile,
       {kCodeInterrupted, kCodeRollbackFailed, kCodeDiskFullDuringWrite, kCodePermissionDenied,
        kCodeFileLocked},
       kCodeInterrupted},
      {kStageResolve, {kCodeSourceResolveFail, kCodeSourceAllDown, kCodeCancelled},
       kCodeSourceResolveFail},
      {kStagePreflight,
       {kCodePreflightDiskFull, kCodePreflightUnsupportedPlatform, kCodePreflightPermission,
        kCodeCancelled},
       kCodePreflightPermission},
      {kStageAcquire,
       {kCodeAcquireTimeout, kCodeAcquireCorruptPartial, kCodeSourceAllDown, kCodeCancelled},
       kCodeAcquireCorruptPartial},
      {kStageVerify, {kCodeVerifyChecksumMismatch, kCodeCancelled}, kCodeVerifyChecksumMismatch},
      {kStagePlace,
       {kCodePlaceUnwritable, kCodePlaceInUse, kCodeGenerationConflict, kCodeDiskFullDuringWrite,
        kCodePermissionDenied, kCodeFileLocked, kCodeCancelled},
       kCodePlaceUnwritable},
      {kStageRuntimeProvision,
       {kCodeRuntimeMissing, kCodeRuntimeUnsupported, kCodeSourceAllDown, kCodeAcquireTimeout,
        kCodeAcquireCorruptPartial, kCodeVerifyChecksumMismatch, kCodeCancelled},
       kCodeRuntimeMissing},
      {kStageConfigure,
       {kCodeConfigureInteractiveRequired, kCodePreflightPermission, kCodeCancelled},
       kCodeConfigureInteractiveRequired},
      {kStageValidate, {kCodeSmokeFail, kCodeCancelled}, kCodeSmokeFail},
      {kStageAdopt,
       {kCodePreflightPermission, kCodeDiskFullDuringWrite, kCodePermissionDenied, kCodeFileLocked,
        kCodeInterrupted, kCodeRollbackFailed, kCodeCancelled},
       kCodeInterrupted},
  }};
  return table;
}

const StageRow* FindRow(std::string_view stage) {
  for (const StageRow& row : StageTable()) {
    if (row.stage == stage) return &row;
  }
  return nullptr;
}

// The Error in `err`'s tree whose node is `node`, so the caller gets that very
// record rather than a copy.
const Error* FindNode(const Error& err, const ErrorNode* node) {
  if (&err.node() == node) return &err;
  for (const Error& inner : err.node().Unwrap()) {
    if (const Error* hit = FindNode(inner, node)) return hit;
  }
  return nullptr;
}

}  // namespace

bool StageAllows(std::string_view stage, std::string_view code) {
  const StageRow* row = FindRow(stage);
  if (row == nullptr) return false;
  for (std::string_view allowed : row->allowed) {
    if (allowed == code) return true;
  }
  return false;
}

ErrorCode StageDefaultCode(std::string_view stage) {
  const StageRow* row = FindRow(stage);
  return ErrorCode(row == nullptr ? kCodeInterrupted : row->default_code);
}

std::string CodedError::Text() const { return fmt::format("{} {}: {}", stage, code, err.Text()); }

Error NewCodedError(std::string_view code, std::string_view stage, Error cause) {
  return errors::Make<CodedError>(ErrorCode(code), StageID(stage), std::move(cause));
}

Error ToCoded(const Error& err, std::string_view stage) {
  const CodedError* found = errors::As<CodedError>(err);
  if (found == nullptr) return NewCodedError(StageDefaultCode(stage), stage, err);
  if (StageAllows(stage, found->code)) {
    if (!found->stage.empty()) {
      const Error* same = FindNode(err, found);
      ZOLT_CHECK(same != nullptr);
      return *same;
    }
    return NewCodedError(found->code, stage, found->err);
  }
  return NewCodedError(
      StageDefaultCode(stage), stage,
      Error(fmt::format("{} (original code {})", found->err.Text(), found->code)));
}

}  // namespace zolt::cliinstall::installresult
