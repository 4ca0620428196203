#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"

namespace zolt::cliinstall::opsnapshot {

Error NewOperationError(std::string_view code) {
  return errors::Make<OperationError>(installresult::ErrorCode(code));
}

std::string OperationPersistenceError::Text() const {
  return "operation terminal persistence failed: " + err.Text();
}

Error NewOperationPersistenceError(Error cause) {
  return errors::Make<OperationPersistenceError>(std::move(cause));
}

}  // namespace zolt::cliinstall::opsnapshot
