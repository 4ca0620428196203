#pragma once
// The client every backend caller uses to reach the engine's loopback REST
// API: where the engine listens and which bearer token it wants, requests
// with the fixed headers, a bounded read of the answer, and an error that
// still carries the engine's own error body (kernel_error.h).
//
//   const gatewayauth::Target target = gatewayauth::Endpoint(supervisor);
//   netproxy::Request request = TRY(gatewayauth::NewRequest(ctx, target.base_url, target.token.value_or(""),
//                                                           "GET", "/api/config", std::nullopt));
//   gatewayauth::Response response = TRY(gatewayauth::Send(gatewayauth::NoProxyClient(10s), std::move(request), 1 << 20));
//   if (response.status_code != 200) return Fail(response.Fail("GET /api/config: HTTP {}", response.status_code));
//   std::string_view body = TRY(response.UsableBody("gateway config response"));
//
// Nothing here retries or interprets a 2xx body: that belongs to the callers.
// No client made here follows a redirect: a 3xx answer is returned as it is,
// so a bearer token never travels to wherever a redirect points.
//
// Thread-safety: every function may be called from any thread at once. The
// only state is the transport NoProxyClient shares. Log domain "gatewayauth".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::gatewayauth {

// The engine's bearer token file, directly in the agent home, and the most
// bytes it may hold.
inline constexpr std::string_view kTokenFileName = "gateway.token";
inline constexpr std::int64_t kTokenFileLimit = 4096;
// How long Endpoint waits for the supervisor's first decision.
inline constexpr std::chrono::seconds kInitialDecisionWait{8};

// The engine's base URL (no trailing "/") and its token in one of three
// states: a value; present but empty (the engine runs without
// authentication); absent (a token is expected but none could be read).
// Callers that hand the token on keep the last two apart.
struct Target {
  std::string base_url{};
  std::optional<std::string> token{};
};

// The supervisor's endpoint URL, or sidecar::kDefaultEndpointURL when it is
// empty, without trailing "/". No wait.
std::string BaseURL(const sidecar::Supervisor& supervisor);

// Waits up to `decision_wait` for the supervisor's first decision (returns at
// once when it has left its idle state), then takes its endpoint URL, or
// BaseURL. The token is ReadToken of
// the agent home when the engine is expected to want one, else present and
// empty. Blocks up to `decision_wait` plus the reads of the endpoint and
// token files; a shorter wait is for tests only.
Target Endpoint(const sidecar::Supervisor& supervisor,
                std::chrono::nanoseconds decision_wait = kInitialDecisionWait);

// The base URL and token as two texts, without waiting: the endpoint URL (or
// the default) without trailing "/", and ReadToken of the agent home, "" when
// absent. It does not ask whether a token is expected: a token file that
// exists is always used.
struct LoopbackAddress {
  std::string base_url{};
  std::string token{};
};
LoopbackAddress LoopbackTarget(const sidecar::Supervisor& supervisor);

// The token in `agent_home`/gateway.token, trimmed of surrounding white space;
// nullopt when the file is missing (silently), blank, or unusable (larger
// than 4096 bytes, not a regular file, unreadable: logged as the warning
// "gateway.token unusable, ignoring" with `err`). The token itself is never
// logged. Never blocks on a FIFO.
std::optional<std::string> ReadToken(const std::filesystem::path& agent_home);

// The identity of an engine endpoint, to tell whether two URLs name the same
// engine: for a URL with a host, its host and port as written; for other
// text, the text trimmed of white space and trailing "/"; "" for blank text.
std::string EndpointID(std::string_view text);

// A request bound to `context` (cancelling it cancels the call) for the base
// URL without trailing "/" followed by `path` exactly as given. Headers:
// "Accept: application/json" always; "Content-Type: application/json" when a
// body is given, also an empty one; "Authorization: Bearer <token>" when the
// token, trimmed, is not empty (the trimmed token is sent). A URL that does
// not parse gives netproxy's request error unchanged; nothing is sent.
Result<netproxy::Request> NewRequest(const ctx::Context& context, std::string_view base_url, std::string_view token,
                                     std::string_view method, std::string_view path,
                                     std::optional<std::string> body);
// NewRequest with `value` encoded as JSON for the body. A value that cannot
// be encoded (invalid UTF-8 in a text) gives the encoder's error.
Result<netproxy::Request> NewJSONRequest(const ctx::Context& context, std::string_view base_url,
                                         std::string_view token, std::string_view method, std::string_view path,
                                         const nlohmann::json& value);

// The bounded answer of one engine call. Owned by the caller of Send.
struct Response {
  int status_code = 0;
  netproxy::Headers header{};
  // At most `limit` bytes; when reading failed, what arrived before.
  std::string body{};
  std::int64_t limit = 0;
  // The engine sent more than `limit` bytes; `body` holds the first `limit`.
  bool truncated = false;
  // What stopped reading the body; kept here, never returned by Send.
  std::optional<Error> read_err{};

  // Decodes the first JSON value of `body` into `target`; bytes after it are
  // ignored. When decoding fails and read_err is set, read_err is the error.
  // Looks at neither `truncated` nor the status.
  Result<void> Decode(nlohmann::json& target) const;
  // The body when it may be used: read_err when set; when truncated,
  // boundedread's too-large error ("<label> is too large or corrupt: exceeds
  // <limit> byte limit"); otherwise `body` (a view valid while this response
  // lives). Only a completely read body may be interpreted, quoted or parsed.
  Result<std::string_view> UsableBody(std::string_view label) const;
  // The error a caller returns for this answer: its text is the formatted
  // message alone; outside 200..299 it unwraps to the KernelError parsed from
  // the body as read (errors::As<KernelError>), for a 2xx status to nothing.
  template <typename... Args>
  Error Fail(fmt::format_string<Args...> format, Args&&... args) const {
    return FailText(fmt::format(format, std::forward<Args>(args)...));
  }
  Error FailText(std::string message) const;
};

// Sends `request` with `client` (its timeout and redirect policy apply) and
// reads at most `limit` bytes of the answer, whatever its status. No answer
// at all (refused, timed out, cancelled) is the client's error unchanged.
// Afterwards up to 64 KiB more are read and dropped and the body closed, so a
// short unread tail does not spoil a pooled connection and a long one is not
// read to its end. Blocks; any thread.
Result<Response> Send(const netproxy::Client& client, netproxy::Request request, std::int64_t limit);

// A client with the overall `timeout` over the one transport every caller of
// this function shares (direct, no proxy), so loopback connections are pooled
// across callers. Never follows a redirect.
netproxy::Client NoProxyClient(std::chrono::nanoseconds timeout);

struct LoopbackOnlyOptions {
  // Off: every request goes out on a fresh connection, closed after it (for
  // proofs that must reach whoever listens now, not a pooled peer).
  bool keep_alive = true;
};
// A client with the overall `timeout` over a direct transport of its own that
// shares nothing, and never follows a redirect: the 3xx answer itself is
// returned. For calls whose answer must come from the loopback engine itself.
netproxy::Client LoopbackOnlyClient(std::chrono::nanoseconds timeout, LoopbackOnlyOptions options = {});

}  // namespace zolt::gatewayauth
