#pragma once
// The process behind a connection to the egress proxy, named in its approval
// questions. The proxy listens on 127.0.0.1 only, so the client's own socket
// is the IPv4 row of /proc/net/tcp whose local end is 127.0.0.1:<client port>
// and whose remote end is 127.0.0.1:<proxy port>; its socket inode is then
// found among the descriptors under /proc/<pid>/fd, and the process is named
// by the base name of /proc/<pid>/exe (else its `comm`).
//
//   EgressRequester who = requesterFromPorts("kernel_sidecar", client_port, proxy_port);
//   // who.pid == 0 and who.process == "" when the owner cannot be found
//
// Identification never fails a request: a process of another user, one gone
// before the lookup, or a table that cannot be read give PID 0 and an empty
// name. Thread-safety: any thread; nothing is shared but the replaceable
// owner lookup, which is set before use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::sidecar::egress {

struct EgressRequester {
  std::string lane;
  std::int64_t pid = 0;
  std::string process;
  bool operator==(const EgressRequester&) const = default;
};

// The requester's identity: lane NUL "unresolved" when not identified, else
// lane NUL pid NUL name.
std::string requesterKey(const EgressRequester& requester);

// Reading of the TCP table is bounded to 8 MiB.
inline constexpr std::size_t kTCPTableReadBound = 8 * 1024 * 1024;

// The text of /proc/net/tcp, or nullopt when unreadable or over the bound.
std::optional<std::string> readProcNetTCP();
// The socket inode of the row 127.0.0.1:client_port -> 127.0.0.1:server_port
// of `table` (the text of /proc/net/tcp); nullopt when no row matches.
std::optional<std::uint64_t> socketInodeFromTCPTable(std::string_view table, std::uint16_t client_port,
                                                     std::uint16_t server_port);
// The first process, by /proc order, holding a descriptor "socket:[inode]";
// 0 when none that this user may inspect does.
std::int64_t processHoldingSocket(std::uint64_t inode);

struct ConnOwner {
  std::int64_t pid = 0;
  std::string path;  // The executable's path, else its `comm`; "" when unknown.
};
using ConnOwnerLookup = std::function<ConnOwner(std::uint16_t client_port, std::uint16_t server_port)>;
// The owner of the client's socket of a loopback connection.
ConnOwner lookupEgressConnOwner(std::uint16_t client_port, std::uint16_t server_port);
// Replaces the lookup requesterFromPorts uses; empty restores the real one.
void SetConnOwnerLookupForTest(ConnOwnerLookup lookup);

// The port of "address:port" when it is a decimal 1..65535.
std::optional<std::uint16_t> loopbackPortOf(std::string_view address);

// The requester of a proxied connection from its two ports (0 = unknown).
EgressRequester requesterFromPorts(std::string_view lane, std::uint16_t client_port, std::uint16_t server_port);

// The last path element of `path` (separators "/" and "\"), at most 64 code
// points; "" for an empty path, "." or a path of separators only.
std::string egressProcessDisplayName(std::string_view path);

}  // namespace zolt::sidecar::egress
