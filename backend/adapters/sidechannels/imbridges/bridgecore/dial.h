#pragma once
// Readiness of an IM bridge: whether something accepts TCP connections on a
// loopback port. Blocks; any thread.

#include <chrono>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidechannels::bridgecore {

// One connection attempt to 127.0.0.1:<port>, closed at once when it opens.
bool AcceptsConnections(int port, std::chrono::milliseconds timeout);

// Attempts with a 500 ms timeout, 150 ms apart, until one opens or `wait`
// has passed; then the error "<not_ready> 127.0.0.1:<port>".
Result<void> WaitUntilAccepting(int port, std::chrono::milliseconds wait, std::string_view not_ready);

}  // namespace zolt::sidechannels::bridgecore
