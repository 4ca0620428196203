#pragma once
// Probes of TCP ports on 127.0.0.1 for the loopback listeners we start or
// expect: whether a port can be listened on now, and a port free right now.
// Any thread; each call opens one socket and closes it before returning.

#include <optional>

#include "backend/primitives/sys/unique_fd.h"

namespace zolt::loopbackport {

// A socket bound to 127.0.0.1:`port` (0: the system's choice) and listening,
// or an invalid one. With `reuse_address` it binds as our listeners do:
// connections an earlier listener closed and left in TIME_WAIT do not hold the
// port; another socket bound or listening there still does.
sys::UniqueFd ListenLoopback(int port, bool reuse_address);

// 127.0.0.1:`port` can be listened on right now, with address reuse: nothing
// listens there and no socket holds it without reuse. Two processes checking
// one port at once both see it free. False for a port outside 0..65535.
bool Bindable(int port);

// A port the system handed out on 127.0.0.1 and that is free again now.
std::optional<int> PickUnused();

}  // namespace zolt::loopbackport
