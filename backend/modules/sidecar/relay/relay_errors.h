#pragma once
// The errors of the gateway HTTP relay. Each is returned as is (never
// wrapped), so callers match them with errors::Is or by their text.

#include "backend/contract/errors/error.h"

namespace zolt::sidecar::relay {

// "gateway relay request is invalid": a bad method, path or request header.
extern const Error ErrRelayRequestInvalid;
// "gateway relay request body is too large"
extern const Error ErrRelayRequestBodyTooLarge;
// "gateway relay headers are too large": too many header values or bytes,
// sent or received.
extern const Error ErrRelayHeadersTooLarge;
// "gateway relay response is invalid": a malformed answer header.
extern const Error ErrRelayResponseInvalid;
// "gateway relay response body is too large"
extern const Error ErrRelayResponseBodyTooLarge;
// "gateway endpoint is not ready": no usable endpoint, or its generation ended.
extern const Error ErrEndpointNotReady;
// "gateway endpoint is not trusted loopback"
extern const Error ErrEndpointNotTrustedLoopback;
// "gateway HTTP relay is closed"
extern const Error ErrRelayClosed;
// "mutation owner scope changed before dispatch"
extern const Error ErrScopeChangedBeforeDispatch;

}  // namespace zolt::sidecar::relay
