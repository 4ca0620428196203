#include "backend/adapters/gatewayauth/gatewayauth.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/adapters/sidecar/endpoint_file.h"
#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/netproxy/transport.h"

namespace zolt::gatewayauth {
namespace {

const applog::Logger& Log() {
  static const applog::Logger* log = new applog::Logger(applog::For("gatewayauth"));
  return *log;
}

// What Send reads after the caller's bytes, to hand a short tail's connection
// back to the pool.
constexpr std::size_t kDrainLimit = 64 * 1024;

std::string_view TrimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Every 3xx answer goes back to the caller as the response.
Result<void> NeverFollow(netproxy::Request& /*next*/, std::span<const netproxy::Request> /*via*/) {
  return Fail(netproxy::ErrUseLastResponse);
}

// A direct transport from the process's default settings. The defaults are
// never replaced, so a copy made once stays current for the whole process.
std::shared_ptr<netproxy::Transport> NewNoProxyTransport(int max_idle_conns) {
  netproxy::TransportOptions options = netproxy::DefaultTransportOptions();
  options.proxy = {};
  options.max_idle_conns = max_idle_conns;
  return std::make_shared<netproxy::Transport>(std::move(options));
}

// Reads and drops what is left of `body`, up to kDrainLimit bytes.
void Discard(netproxy::Body& body) {
  char buffer[16 * 1024];
  std::size_t total = 0;
  while (total < kDrainLimit) {
    auto n = body.Read(std::span<char>(buffer, std::min(sizeof buffer, kDrainLimit - total)));
    if (!n || *n == 0) return;
    total += *n;
  }
}

// The error of Response::FailText: its own message, unwrapping to the
// engine's error when there is one.
struct CallError final : ErrorNode {
  CallError(std::string message, std::optional<Error> kernel) : message(std::move(message)), kernel(std::move(kernel)) {}
  std::string message;
  std::optional<Error> kernel;

  std::string Text() const override { return message; }
  std::span<const Error> Unwrap() const override {
    if (!kernel) return {};
    return {&*kernel, 1};
  }
};

}  // namespace

std::string BaseURL(const sidecar::Supervisor& supervisor) {
  const std::string url = supervisor.EndpointURL();
  return std::string(TrimTrailingSlashes(url.empty() ? sidecar::kDefaultEndpointURL : std::string_view(url)));
}

Target Endpoint(const sidecar::Supervisor& supervisor, std::chrono::nanoseconds decision_wait) {
  supervisor.WaitForInitialDecision(decision_wait);
  Target target{.base_url = BaseURL(supervisor)};
  if (sidecar::GatewayAuthExpectsToken(supervisor.AgentHome())) {
    target.token = ReadToken(supervisor.AgentHome());
  } else {
    target.token = std::string();
  }
  return target;
}

LoopbackAddress LoopbackTarget(const sidecar::Supervisor& supervisor) {
  return {.base_url = BaseURL(supervisor), .token = ReadToken(supervisor.AgentHome()).value_or("")};
}

std::optional<std::string> ReadToken(const std::filesystem::path& agent_home) {
  auto content = boundedread::ReadBoundedFile(agent_home / kTokenFileName, kTokenFileLimit, kTokenFileName);
  if (!content) {
    if (!errors::Is(content.error(), errors::ErrNotExist)) {
      Log().Warn("gateway.token unusable, ignoring", {{"err", content.error()}});
    }
    return std::nullopt;
  }
  const std::string_view token = ascii::TrimSpace(*content);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string EndpointID(std::string_view text) {
  const std::string_view trimmed = ascii::TrimSpace(text);
  if (trimmed.empty()) return "";
  if (auto url = netproxy::ParseURL(trimmed); url && !url->host.empty()) return url->host;
  return std::string(TrimTrailingSlashes(trimmed));
}

Result<netproxy::Request> NewRequest(const ctx::Context& context, std::string_view base_url, std::string_view token,
                                     std::string_view method, std::string_view path,
                                     std::optional<std::string> body) {
  const std::string url = std::string(TrimTrailingSlashes(base_url)) + std::string(path);
  const bool has_body = body.has_value();
  netproxy::Request request = TRY(netproxy::NewRequest(context, method, url, std::move(body).value_or("")));
  request.header.Set("Accept", "application/json");
  if (has_body) request.header.Set("Content-Type", "application/json");
  if (const std::string_view bearer = ascii::TrimSpace(token); !bearer.empty()) {
    request.header.Set("Authorization", "Bearer " + std::string(bearer));
  }
  return request;
}

Result<netproxy::Request> NewJSONRequest(const ctx::Context& context, std::string_view base_url,
                                         std::string_view token, std::string_view method, std::string_view path,
                                         const nlohmann::json& value) {
  std::string encoded;
  try {
    encoded = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  return NewRequest(context, base_url, token, method, path, std::move(encoded));
}

Result<void> Response::Decode(nlohmann::json& target) const {
  // The stream form stops after the first value instead of refusing the rest.
  std::istringstream in(body);
  try {
    in >> target;
  } catch (const nlohmann::json::exception& e) {
    if (read_err) return zolt::Fail(*read_err);
    return zolt::Fail(std::string(e.what()));
  }
  return Ok();
}

Result<std::string_view> Response::UsableBody(std::string_view label) const {
  if (read_err) return zolt::Fail(*read_err);
  if (truncated) return zolt::Fail(errors::Make<boundedread::TooLargeError>(std::string(label), limit));
  return std::string_view(body);
}

Error Response::FailText(std::string message) const {
  std::optional<Error> kernel;
  if (status_code < 200 || status_code > 299) {
    kernel = errors::Make<KernelError>(ParseKernelError(status_code, body));
  }
  return errors::Make<CallError>(std::move(message), std::move(kernel));
}

Result<Response> Send(const netproxy::Client& client, netproxy::Request request, std::int64_t limit) {
  netproxy::Response answer = TRY(client.Do(std::move(request)));
  Response response{.status_code = answer.status, .header = std::move(answer.header), .limit = limit};
  // One byte past the limit proves the engine sent more than it.
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  const std::size_t cap = keep + 1;
  char buffer[32 * 1024];
  while (response.body.size() < cap) {
    const std::size_t want = std::min(sizeof buffer, cap - response.body.size());
    auto n = answer.body->Read(std::span<char>(buffer, want));
    if (!n) {
      response.read_err = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    response.body.append(buffer, *n);
  }
  if (response.body.size() > keep) {
    response.truncated = true;
    response.body.resize(keep);
  }
  if (!response.read_err) Discard(*answer.body);
  answer.body->Close();
  return response;
}

netproxy::Client NoProxyClient(std::chrono::nanoseconds timeout) {
  // Built on first use (thread-safe), then shared by every client made here.
  static const auto* shared =
      new std::shared_ptr<netproxy::Transport>(NewNoProxyTransport(netproxy::DefaultTransportOptions().max_idle_conns));
  return netproxy::Client(*shared, timeout, NeverFollow);
}

netproxy::Client LoopbackOnlyClient(std::chrono::nanoseconds timeout, LoopbackOnlyOptions options) {
  // Without idle connections each handle, and its connection, is dropped as
  // soon as its request ends.
  const int max_idle = options.keep_alive ? netproxy::DefaultTransportOptions().max_idle_conns : 0;
  return netproxy::Client(NewNoProxyTransport(max_idle), timeout, NeverFollow);
}

}  // namespace zolt::gatewayauth
