#include "backend/adapters/sidecar/spawnenv/gateway_env.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {
namespace {

constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:9700";
constexpr std::string_view kGatewayURL = "ZOLT_GATEWAY_URL";
constexpr std::string_view kGatewayBind = "ZOLT_GATEWAY_BIND";
constexpr std::int64_t kTailChunk = 16384;
constexpr std::int64_t kTailBudget = 131072;

struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> EndpointHostPort(std::string_view endpoint) {
  auto url = netproxy::ParseURL(endpoint);
  if (!url || url->host.empty()) return std::nullopt;
  std::string port = url->Port();
  if (port.empty()) port = url->scheme == "https" ? "443" : "80";
  return HostPort{.host = url->Hostname(), .port = std::move(port)};
}

enum class IPKind { kNone, kV4, kV6 };

IPKind Literal(const std::string& host, bool* unspecified) {
  unsigned char buf[16] = {};
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) {
    *unspecified = std::all_of(buf, buf + 4, [](unsigned char b) { return b == 0; });
    return IPKind::kV4;
  }
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    *unspecified = std::all_of(buf, buf + 16, [](unsigned char b) { return b == 0; });
    return IPKind::kV6;
  }
  return IPKind::kNone;
}

}  // namespace

bool BindHostCovers(std::string_view bind_host_raw, std::string_view endpoint_host_raw) {
  const std::string bind_host(utf8::TrimUnicodeSpace(bind_host_raw));
  const std::string endpoint_host(utf8::TrimUnicodeSpace(endpoint_host_raw));
  if (bind_host == endpoint_host || bind_host.empty()) return true;
  bool unspecified = false;
  const IPKind bind = Literal(bind_host, &unspecified);
  if (bind == IPKind::kNone || !unspecified) return false;
  if (bind == IPKind::kV6) return true;
  bool ignored = false;
  return Literal(endpoint_host, &ignored) != IPKind::kV6;
}

std::string GatewayBindForEndpoint(const EnvList& env, std::string_view host, std::string_view port) {
  for (const std::string& entry : env) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (!kv.ok || kv.key != kGatewayBind || utf8::TrimUnicodeSpace(kv.value).empty()) continue;
    auto split = netproxy::SplitHostPort(kv.value);
    if (split && split->second == port && BindHostCovers(split->first, host)) return kv.value;
  }
  const std::string_view bind_host = host.empty() || host == "localhost" ? std::string_view("127.0.0.1") : host;
  return netproxy::JoinHostPort(bind_host, port);
}

EnvList DaemonEnvWithGatewayEndpoint(EnvList env, std::string_view endpoint_raw) {
  std::string_view endpoint = endpoint_raw;
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  const auto where = EndpointHostPort(endpoint);
  if (!where || where->port.empty()) return env;
  const std::string bind = GatewayBindForEndpoint(env, where->host, where->port);
  std::erase_if(env, [](const std::string& entry) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    return kv.ok && (kv.key == kGatewayURL || kv.key == kGatewayBind);
  });
  env.push_back(std::string(kGatewayURL) + "=" + std::string(endpoint));
  env.push_back(std::string(kGatewayBind) + "=" + bind);
  return env;
}

int PortFromEndpoint(std::string_view endpoint) {
  const auto where = EndpointHostPort(endpoint);
  if (!where) return 0;
  int port = 0;
  const auto [end, ec] = std::from_chars(where->port.data(), where->port.data() + where->port.size(), port, 10);
  if (ec != std::errc() || end != where->port.data() + where->port.size()) return 0;
  return port;
}

EnvList DaemonEnvWithKernelAgentDir(EnvList env, const std::filesystem::path& agent_home) {
  if (!agenthome::Overridden()) return env;
  return SetEnv(std::move(env), "ZOLT_CODING_AGENT_DIR", agent_home.string());
}

EnvList CommandLineProxyEnv(EnvList env) {
  const auto identity = agenthome::SelectedEnterprise();
  if (!identity) return env;
  const std::string dir = identity->agent_home.string();
  env = SetEnv(std::move(env), "ZOLT_AGENT_DIR", dir);
  return SetEnv(std::move(env), "ZOLT_CODING_AGENT_DIR", dir);
}

std::string TailNLines(std::string_view text, int count) {
  if (count <= 0) return {};
  std::string_view body = text;
  while (body.ends_with('\n')) body.remove_suffix(1);
  std::size_t start = body.size();
  for (int lines = 0; lines < count; ++lines) {
    const std::size_t nl = start == 0 ? std::string_view::npos : body.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(text);
    start = nl;
  }
  return std::string(body.substr(start + 1));
}

Result<std::string> TailLogReader(sys::File& file, std::int64_t size, int count) {
  if (auto st = file.Stat()) size = st->st_size;
  while (true) {
    if (size <= 0) return std::string();
    const std::int64_t budget = std::min(size, kTailBudget);
    std::string data;
    std::int64_t newlines = 0;
    std::int64_t pos = size;
    bool restarted = false;
    while (static_cast<std::int64_t>(data.size()) < budget && pos > 0 && newlines <= count) {
      const std::int64_t want = std::min({kTailChunk, pos, budget - static_cast<std::int64_t>(data.size())});
      std::string chunk(static_cast<std::size_t>(want), '\0');
      const ssize_t n = ::pread(file.fd(), chunk.data(), chunk.size(), pos - want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errors::Wrap(errors::Errno(errno), "read " + file.name()));
      }
      if (n == 0) {
        // End of file before the size we read: the log was cut meanwhile.
        auto st = file.Stat();
        if (st && st->st_size > 0 && st->st_size < size) {
          size = st->st_size;
          restarted = true;
        }
        break;
      }
      chunk.resize(static_cast<std::size_t>(n));
      newlines += std::count(chunk.begin(), chunk.end(), '\n');
      data.insert(0, chunk);
      pos -= n;
    }
    if (!restarted) return TailNLines(data, count);
  }
}

Result<std::string> TailLogFile(const std::filesystem::path& path, int count) {
  if (count <= 0) return std::string();
  sys::File file = TRY(datafile::Open(path));
  const struct ::stat info = TRY(file.Stat());
  if (info.st_size == 0) return std::string();
  return TailLogReader(file, info.st_size, count);
}

}  // namespace zolt::sidecar::spawnenv
