#include "backend/contract/integration/integration_error.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

const RecordDescriptor& IntegrationError::Descriptor() {
  static const RecordDescriptor d{"IntegrationError",
                                  {
                                      Field<&IntegrationError::code>("code"),
                                      Field<&IntegrationError::message>("message"),
                                      Field<&IntegrationError::retryable>("retryable"),
                                      Field<&IntegrationError::request_id>("request_id", kOmitEmpty),
                                      Field<&IntegrationError::status>("status", kOmitEmpty),
                                      Field<&IntegrationError::kernel_code>("kernel_code", kOmitEmpty),
                                      Field<&IntegrationError::details>("details", kOmitEmpty),
                                  }};
  return d;
}

// Encoding cannot fail: texts that are not UTF-8 are repaired, not refused.
std::string IntegrationError::Text() const { return Encode(*this); }

Error MakeIntegrationError(IntegrationError record) { return errors::Make<IntegrationError>(std::move(record)); }

}  // namespace zolt::integration
