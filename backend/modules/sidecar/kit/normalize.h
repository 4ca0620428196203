#pragma once
// Turns a failed integration call, a transport failure or an engine answer
// outside 2xx, into the IntegrationError the page receives. It lives here and
// not beside the record because it must recognise the cancellation and the
// deadline of the caller's context.

#include <optional>
#include <string_view>

#include "backend/contract/errors/error.h"
#include "backend/contract/integration/integration_error.h"

namespace zolt::sidecar::kit {

// With `cause`: "canceled" when it is or wraps the context's cancellation,
// "deadline_exceeded" for its deadline, else "unavailable" with the cause's
// text; the status and body are ignored. Without: the code of `status`, the
// message "HTTP <status>" and the status's retry rule, refined by the engine's
// error in `body` when it is a JSON object (its code, message, retry verdict
// and details; the whole body as details otherwise). Never fails; the request
// id is left to the caller.
integration::IntegrationError NormalizeError(const std::optional<Error>& cause, int status, std::string_view body);

}  // namespace zolt::sidecar::kit
