#pragma once
// Where a private control route of the engine lies: on the engine's own
// numeric loopback endpoint, never anywhere a name or a proxy could divert it.
// Pure; any thread.

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar::privatecontrol {

extern const Error ErrInvalidEndpoint;      // "invalid managed kernel endpoint"
extern const Error ErrNotNumericLoopback;   // "private control requires a numeric loopback managed kernel"

// The URL of `route` on `endpoint`: "ws" becomes "http"; only plain http to a
// numeric loopback host without user information is accepted; the path is
// replaced by `route` and any query and fragment dropped.
[[nodiscard]] Result<std::string> PrivateControlURL(std::string_view endpoint, std::string_view route);

}  // namespace zolt::sidecar::privatecontrol
