#pragma once
// The two error types through which the coordinator reports outcomes and
// failed persistence.
//
// Thread-safety: immutable error nodes; any thread.

#include <span>
#include <string>
#include <string_view>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/contract/errors/error.h"

namespace zolt::cliinstall::opsnapshot {

// An operation outcome carried as an error: the final code to callers of Wait,
// CANCEL_TOO_LATE to callers of Cancel, CANCELLED to a task at the commit
// barrier. Text: the code itself. Find it with errors::As<OperationError>.
struct OperationError final : ErrorNode {
  explicit OperationError(installresult::ErrorCode code) : code(std::move(code)) {}
  installresult::ErrorCode code;

  std::string Text() const override { return code; }
};

Error NewOperationError(std::string_view code);

// The final record of an operation could not be made durable. Text:
// "operation terminal persistence failed: <cause text>"; unwraps to the cause.
// Find it with errors::As<OperationPersistenceError>.
struct OperationPersistenceError final : ErrorNode {
  explicit OperationPersistenceError(Error err) : err(std::move(err)) {}
  Error err;

  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

Error NewOperationPersistenceError(Error cause);

}  // namespace zolt::cliinstall::opsnapshot
