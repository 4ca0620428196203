#pragma once
// Opening TCP connections: name lookups that honour a context, a plain
// dialer (connect timeout, keep-alive, a second address family tried after a
// short delay), and the racing dial that the HTTP transports use, in which the
// addresses of a name are tried one after another with a head start and the
// first connection wins.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::netproxy {

// Given a context, a network ("tcp", "tcp4", "tcp6", ...) and "host:port", a
// connected socket (blocking mode, close-on-exec) or an error.
using DialFunc = std::function<Result<sys::UniqueFd>(const ctx::Context& context, std::string_view network,
                                                     std::string_view address)>;

// The addresses of a host name, in the resolver's order, or an error
// ("lookup <host>: no such host", ...). An IP literal answers itself.
using LookupFunc = std::function<Result<std::vector<IP>>(const ctx::Context& context, std::string_view host)>;

// The system's resolver. A context that ends stops the wait (the lookup itself
// may go on inside the C library) and its error is returned. Any thread.
LookupFunc SystemLookup();

// A dialer. Thread-safety: a const value; any thread.
struct Dialer {
  std::chrono::nanoseconds timeout{};        // Whole dial, lookup included; zero: none.
  std::chrono::nanoseconds keep_alive{};     // TCP keep-alive period; zero: off.
  std::chrono::nanoseconds fallback_delay{std::chrono::milliseconds(300)};  // Before the other family.
  LookupFunc lookup{};                       // Empty: the system's.

  // Resolves `address` and connects to its addresses in order, each family
  // tried in turn, the second family joining after the fallback delay. Errors:
  // "dial tcp <address>: <cause>", the cause keeping its identity (the
  // context's error, errors::ErrIOTimeout for the timeout, the errno).
  Result<sys::UniqueFd> DialContext(const ctx::Context& context, std::string_view network,
                                    std::string_view address) const;
  DialFunc AsFunc() const;
};

// The dialer of the default transport: 30 s to connect, 30 s keep-alive.
Dialer DefaultDialer();

// The racing dial over `base`. Names with two or more addresses (at most the
// first six, filtered by the network) are raced: one attempt starts, each
// further one 300 ms later or at once when the previous attempt failed; the
// first connection wins and the others are closed. IP literals, non-TCP
// networks, names with one address and failed lookups go to `base`.
DialFunc RacingDial(DialFunc base);
// The same with the lookup and the head start given.
DialFunc RacingDialForTest(DialFunc base, LookupFunc lookup, std::chrono::nanoseconds head_start);

// The race targets of `addresses` for `network` and `port`.
std::vector<std::string> raceTargets(const std::vector<IP>& addresses, std::string_view network,
                                     std::string_view port);

}  // namespace zolt::netproxy
