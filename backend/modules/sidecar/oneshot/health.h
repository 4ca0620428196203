#pragma once
// Which features the running engine serves: the `features` list of its
// health answer (GET /api/health). The memory calls ask it before each
// operation, so an engine without a feature is never sent its routes.
//
// Thread-safety: any thread.

#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::oneshot {

// The engine's base URL and token for one call, read afresh without
// waiting: gatewayauth::LoopbackTarget of `supervisor`, or the default
// endpoint and no token without one.
gatewayauth::LoopbackAddress TargetOf(const sidecar::Supervisor* supervisor);

// GET /api/health on `base` with `token` (when not blank) through `client`,
// the answer read up to 64 KiB; the `features` texts. Errors:
// "GET /api/health: bad endpoint" (no request could be built),
// "GET /api/health failed" (no answer), "GET /api/health -> HTTP <status>" for
// any status but 200 (unwraps to the engine's KernelError),
// "GET /api/health: unreadable answer" (not an object with a list of texts
// where `features` is present, or cut at the limit).
Result<std::vector<std::string>> kernelHealthFeatures(const ctx::Context& context, const netproxy::Client& client,
                                                      std::string_view base, std::string_view token);

// Whether `features` holds `name`.
bool HasFeature(const std::vector<std::string>& features, std::string_view name);

}  // namespace zolt::sidecar::oneshot
