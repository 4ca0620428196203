#pragma once
// Test-only helpers shared by this directory's tests: raw loopback sockets,
// the outside proxies the tests start (tinyproxy, microsocks) on free ports,
// and the router's URL taken apart. Header-only so the library never links it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/primitives/base64/base64.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/child_process.h"

namespace zolt::sidecar::providerproxy::testutil {

inline sys::UniqueFd ConnectLoopback(std::uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return sys::UniqueFd();
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `buffer` until it holds `marker` (true), the peer closes or a
// minute passes (false).
inline bool ReadUntil(int fd, std::string& buffer, std::string_view marker) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char chunk[4096];
  while (buffer.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the peer closes (or a minute passes).
inline std::string ReadToEnd(int fd) {
  std::string buffer;
  ReadUntil(fd, buffer, std::string_view("\x01\x02never\x03", 8));
  return buffer;
}

struct RouterAddress {
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string authorization;  // "Basic <base64 user:password>"
};

inline RouterAddress SplitRouterURL(const std::string& url) {
  RouterAddress out;
  auto parsed = netproxy::ParseURL(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  if (!parsed) return out;
  out.port = static_cast<std::uint16_t>(std::stoi(parsed->Port()));
  out.user = parsed->user.value_or("");
  out.password = parsed->password.value_or("");
  out.authorization = "Basic " + base64::Encode(out.user + ":" + out.password);
  return out;
}

// Waits until something accepts connections on `port` (a started child).
inline bool WaitAccepting(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + testsupport::kChildWait;
  while (std::chrono::steady_clock::now() < until) {
    if (ConnectLoopback(port)) return true;
    // A child needs a moment to bind; poll for it rather than guess a delay.
    ::poll(nullptr, 0, 20);
  }
  return false;
}

// An outside proxy program run for one test; killed when the object goes.
struct OutsideProxy {
  std::optional<testsupport::ChildProcess> child;
  std::uint16_t port = 0;
  std::filesystem::path log;
};

inline std::optional<std::filesystem::path> FindProgram(std::string_view name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(p)) return p;
  }
  return std::nullopt;
}

// tinyproxy on a free port with BasicAuth `user`/`password`; with `upstream`
// ("host:port") it passes every request on to that HTTP proxy.
inline std::optional<OutsideProxy> StartTinyproxy(const std::filesystem::path& dir, std::string_view user,
                                                  std::string_view password, std::string_view upstream) {
  const auto program = FindProgram("tinyproxy");
  if (!program) return std::nullopt;
  OutsideProxy proxy;
  proxy.port = static_cast<std::uint16_t>(loopbackport::PickUnused().value_or(0));
  proxy.log = dir / "tinyproxy.log";
  const auto conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{}\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n"
      "BasicAuth {} {}\n{}",
      proxy.port, proxy.log.string(), user, password,
      upstream.empty() ? "" : fmt::format("upstream http {}\n", upstream));
  auto child = testsupport::SpawnProgram(*program, {"-d", "-c", conf.string()});
  if (!child) return std::nullopt;
  proxy.child.emplace(std::move(*child));
  if (!WaitAccepting(proxy.port)) return std::nullopt;
  return proxy;
}

inline std::optional<OutsideProxy> StartMicrosocks(std::string_view user, std::string_view password) {
  const auto program = FindProgram("microsocks");
  if (!program) return std::nullopt;
  OutsideProxy proxy;
  proxy.port = static_cast<std::uint16_t>(loopbackport::PickUnused().value_or(0));
  auto child = testsupport::SpawnProgram(*program, {"-i", "127.0.0.1", "-p", std::to_string(proxy.port), "-u",
                                                    std::string(user), "-P", std::string(password)});
  if (!child) return std::nullopt;
  proxy.child.emplace(std::move(*child));
  if (!WaitAccepting(proxy.port)) return std::nullopt;
  return proxy;
}

inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zolt::sidecar::providerproxy::testutil
