#include "standins/engine/socket_owner.h"

#include <fcntl.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/sys/file.h"

namespace zolt::standin::engine {
namespace {

std::optional<std::uint32_t> ParseHex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints
// each 32-bit word of the address as a number in host byte order, so copying
// the parsed words back into memory restores the address bytes; the port is a
// plain number.
std::optional<SocketAddress> ParseAddress(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip = text.substr(0, colon);
  const auto port = ParseHex(text.substr(colon + 1));
  if (!port || text.size() - colon - 1 != 4 || (ip.size() != 8 && ip.size() != 32)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < ip.size(); at += 8) {
    const auto word = ParseHex(ip.substr(at, 8));
    if (!word) return std::nullopt;
    std::uint8_t raw[4];
    std::memcpy(raw, &*word, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  const auto port16 = static_cast<std::uint16_t>(*port);
  if (bytes.size() == 4) return SocketAddress::V4({bytes[0], bytes[1], bytes[2], bytes[3]}, port16);
  SocketAddress address{.port = port16};
  std::memcpy(address.ip.data(), bytes.data(), 16);
  return address;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", start);
    out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return out;
}

}  // namespace

SocketAddress SocketAddress::V4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress address{.port = port};
  address.ip[10] = 0xff;
  address.ip[11] = 0xff;
  std::memcpy(address.ip.data() + 12, ip.data(), 4);
  return address;
}

std::optional<uid_t> FindSocketOwner(std::string_view table, const SocketAddress& local,
                                     const SocketAddress& remote) {
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  constexpr std::size_t kLocal = 1;
  constexpr std::size_t kRemote = 2;
  constexpr std::size_t kUid = 7;
  std::size_t at = 0;
  while (at < table.size()) {
    auto end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = Fields(table.substr(at, end - at));
    at = end + 1;
    if (fields.size() <= kUid) continue;
    const auto row_local = ParseAddress(fields[kLocal]);
    const auto row_remote = ParseAddress(fields[kRemote]);
    if (!row_local || !row_remote || *row_local != local || *row_remote != remote) continue;
    uid_t uid = 0;
    const std::string_view text = fields[kUid];
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec == std::errc() && ptr == text.data() + text.size()) return uid;
  }
  return std::nullopt;
}

Result<uid_t> PeerUid(const ConnectionEnds& ends) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    sys::File file = TRY(sys::Open(path, O_RDONLY));
    const std::string table = TRY(file.ReadAll());
    if (auto uid = FindSocketOwner(table, ends.remote, ends.local)) return *uid;
  }
  return Fail("no socket of this network namespace holds the other end of the connection");
}

}  // namespace zolt::standin::engine
