#include "standins/engine/bind_address.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::standin::engine {
namespace {

// The hosts a bind host stands for, or an empty list when it is not allowed.
std::vector<std::string> LoopbackHostsFor(std::string_view host) {
  if (host.empty() || host == "localhost" || host == "0.0.0.0") return {"127.0.0.1"};
  if (host == "::") return {"127.0.0.1", "::1"};
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return {text};
    return {};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return {"::1"};
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return {"127.0.0.1", "::1"};
  }
  return {};
}

}  // namespace

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Fail(fmt::format("invalid port {:?}", text));
  }
  return static_cast<std::uint16_t>(value);
}

Result<BindPlan> ResolveBind(std::string_view text, std::uint16_t default_port) {
  text = ascii::TrimSpace(text);
  if (text.empty()) return BindPlan{.hosts = {"127.0.0.1"}, .port = default_port};
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail(fmt::format("invalid bind address {:?}", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) {
      return Fail(fmt::format("invalid bind address {:?}", text));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto parsed_port = ParsePort(port);
  if (!parsed_port) {
    return Fail(errors::Wrap(parsed_port.error(), fmt::format("invalid bind address {:?}", text)));
  }
  auto hosts = LoopbackHostsFor(host);
  if (hosts.empty()) {
    return Fail(fmt::format("bind address {:?} is not a loopback address; this engine serves loopback only",
                            text));
  }
  return BindPlan{.hosts = std::move(hosts), .port = *parsed_port};
}

std::string HttpBase(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace zolt::standin::engine
