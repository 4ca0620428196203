#pragma once
// Who holds the other end of a loopback connection. The kernel lists every TCP
// socket of the network namespace in /proc/net/tcp and /proc/net/tcp6 with the
// uid that created it; on loopback both ends of a connection are in those
// tables, so the peer's uid is the one of the row whose local address is our
// remote one and whose remote address is our local one.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::standin::engine {

// An IPv6 address (IPv4 as the mapped form ::ffff:a.b.c.d) and a port, so the
// two tables compare alike whichever family either end used.
struct SocketAddress {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static SocketAddress V4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  bool operator==(const SocketAddress&) const = default;
};

// One accepted connection as the gateway sees it.
struct ConnectionEnds {
  SocketAddress local{};   // The gateway's address.
  SocketAddress remote{};  // The client's address.
};

// The uid of the socket in `table` (the text of /proc/net/tcp or tcp6) whose
// local address is `local` and remote address `remote`; none when no row
// matches. Lines that do not parse are skipped.
std::optional<uid_t> FindSocketOwner(std::string_view table, const SocketAddress& local,
                                     const SocketAddress& remote);

// The uid of the process side that connected to the gateway: the socket whose
// local address is `ends.remote` and remote address `ends.local`, looked up in
// /proc/net/tcp, then /proc/net/tcp6. Fails when the tables cannot be read or
// hold no such socket (a peer in another network namespace, or one that is
// gone already). Blocks on reading the tables; any thread.
Result<uid_t> PeerUid(const ConnectionEnds& ends);

}  // namespace zolt::standin::engine
