#pragma once
// Internal to the native host: the strict decoding and checks of a session
// import request, and the encoding of an answer.

#include <string>
#include <string_view>

#include "backend/adapters/nativehost/session_import.h"
#include "backend/contract/errors/result.h"

namespace zolt::nativehost {

inline constexpr std::string_view kImportProtocol = "session-import/v1";
inline constexpr std::size_t kImportBodyLimit = 65536;

// Decodes `body` strictly and checks it; `op` receives the op as far as the
// body decoded. Error: the request is not valid (answered "invalid_native_request").
Result<ImportRequest> DecodeImportRequest(std::string_view body, std::string& op);

// The answer's body: version, protocol, op, the port's members, errorCode.
// Error: the members are not a JSON object.
Result<std::string> ImportResponseBody(std::string_view op, const ImportResponse& response);

}  // namespace zolt::nativehost
