#pragma once
// The operation scope fence: a check that the code opening an audited
// operation stores in the context of the calls made for it, and that
// dispatchers of mutations ask right before they send one, so a mutation whose
// owner changed meanwhile is never sent.
//
// Thread-safety: any thread; the fence itself may be called from any thread.

#include <functional>

#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::relay {

// Answers whether the operation scope it was made for is still current.
using OperationScopeFence = std::function<bool()>;

// `parent` carrying `fence`; a later fence on a derived context replaces it.
ctx::Context WithOperationScopeFence(const ctx::Context& parent, OperationScopeFence fence);

// The answer of the fence `context` carries; true for a context without one
// (or with an empty one). Calls the fence on the calling thread.
bool OperationScopeFenceCurrent(const ctx::Context& context);

}  // namespace zolt::sidecar::relay
