#include "backend/adapters/sidecar/egress/requester/requester.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "backend/primitives/sys/file.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::egress {
namespace {

std::mutex lookup_mu;
ConnOwnerLookup& LookupSeam() {
  static ConnOwnerLookup* lookup = new ConnOwnerLookup();
  return *lookup;
}

// "0100007F:1F90" -> (raw address as the kernel printed it, port).
std::optional<std::pair<std::uint32_t, std::uint16_t>> ParseEndpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon != 8 || text.size() != 13) return std::nullopt;
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  if (std::from_chars(text.data(), text.data() + 8, addr, 16).ptr != text.data() + 8) return std::nullopt;
  if (std::from_chars(text.data() + 9, text.data() + 13, port, 16).ptr != text.data() + 13) return std::nullopt;
  return std::make_pair(addr, port);
}

std::string_view NextField(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string ReadSmall(const std::string& path) {
  auto file = sys::Open(path, O_RDONLY);
  if (!file) return "";
  char buffer[256];
  auto n = file->Read(buffer);
  if (!n) return "";
  std::string text(buffer, *n);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string requesterKey(const EgressRequester& r) {
  if (r.pid <= 0) return r.lane + std::string(1, '\0') + "unresolved";
  return fmt::format("{}{}{}{}{}", r.lane, '\0', r.pid, '\0', r.process);
}

std::optional<std::string> readProcNetTCP() {
  auto file = sys::Open("/proc/net/tcp", O_RDONLY);
  if (!file) return std::nullopt;
  std::string text;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto n = file->Read(chunk);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (text.size() + *n > kTCPTableReadBound) return std::nullopt;
    text.append(chunk.data(), *n);
  }
  return text;
}

std::optional<std::uint64_t> socketInodeFromTCPTable(std::string_view table, std::uint16_t client_port,
                                                     std::uint16_t server_port) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  bool heading = true;
  while (!table.empty()) {
    const auto eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    if (heading) {
      heading = false;
      continue;
    }
    NextField(line);  // Slot.
    const auto local = ParseEndpoint(NextField(line));
    const auto remote = ParseEndpoint(NextField(line));
    if (!local || !remote) continue;
    if (local->first != loopback || local->second != client_port) continue;
    if (remote->first != loopback || remote->second != server_port) continue;
    // State, queues, timer, retransmits, uid, timeout, then the inode.
    std::string_view inode_text;
    for (int i = 0; i < 7; ++i) inode_text = NextField(line);
    std::uint64_t inode = 0;
    const auto parsed = std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
    if (parsed.ec != std::errc() || inode == 0) continue;
    return inode;
  }
  return std::nullopt;
}

std::int64_t processHoldingSocket(std::uint64_t inode) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::int64_t found = 0;
  std::string target(wanted.size() + 1, '\0');
  while (found == 0) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (!AllDigits(entry->d_name)) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", entry->d_name);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // Another user's process, or gone.
    const int dir_fd = ::dirfd(fds);
    while (const dirent* fd = ::readdir(fds)) {
      if (!AllDigits(fd->d_name)) continue;
      const ssize_t n = ::readlinkat(dir_fd, fd->d_name, target.data(), target.size());
      if (n == static_cast<ssize_t>(wanted.size()) && std::string_view(target.data(), n) == wanted) {
        std::from_chars(entry->d_name, entry->d_name + std::char_traits<char>::length(entry->d_name), found);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

ConnOwner lookupEgressConnOwner(std::uint16_t client_port, std::uint16_t server_port) {
  {
    const std::lock_guard lock(lookup_mu);
    if (LookupSeam()) return LookupSeam()(client_port, server_port);
  }
  const auto table = readProcNetTCP();
  if (!table) return {};
  const auto inode = socketInodeFromTCPTable(*table, client_port, server_port);
  if (!inode) return {};
  const std::int64_t pid = processHoldingSocket(*inode);
  if (pid <= 0) return {};
  auto exe = sys::ReadLink(fmt::format("/proc/{}/exe", pid));
  if (exe && !exe->empty()) {
    // An executable replaced on disk since it started is still the name the user knows.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
    return {pid, *exe};
  }
  return {pid, ReadSmall(fmt::format("/proc/{}/comm", pid))};
}

void SetConnOwnerLookupForTest(ConnOwnerLookup lookup) {
  const std::lock_guard lock(lookup_mu);
  LookupSeam() = std::move(lookup);
}

std::optional<std::uint16_t> loopbackPortOf(std::string_view address) {
  const auto colon = address.rfind(':');
  if (address.empty() || colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = address.substr(colon + 1);
  if (!AllDigits(port_text) || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

EgressRequester requesterFromPorts(std::string_view lane, std::uint16_t client_port, std::uint16_t server_port) {
  EgressRequester out{std::string(lane), 0, ""};
  if (client_port == 0 || server_port == 0) return out;
  const ConnOwner owner = lookupEgressConnOwner(client_port, server_port);
  if (owner.pid > 0) {
    out.pid = owner.pid;
    out.process = egressProcessDisplayName(owner.path);
  }
  return out;
}

std::string egressProcessDisplayName(std::string_view raw) {
  std::string path(utf8::TrimUnicodeSpace(raw));
  if (path.empty()) return "";
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string_view element = path;
  while (element.size() > 1 && element.back() == '/') element.remove_suffix(1);
  if (element != "/") {
    const auto slash = element.rfind('/');
    if (slash != std::string_view::npos) element.remove_prefix(slash + 1);
  }
  if (element == "." || element == "/" || element.empty()) return "";
  std::string_view rest = element;
  std::size_t bytes = 0;
  for (int taken = 0; taken < 64 && !rest.empty(); ++taken) {
    const std::size_t length = utf8::DecodeRune(rest).length;
    bytes += length;
    rest.remove_prefix(length);
  }
  return std::string(element.substr(0, bytes));
}

}  // namespace zolt::sidecar::egress
