#pragma once
// "web_source_fetch": the agent names an http or https URL and the desktop
// fetches it itself, answering with the status, the content type and the
// body, HTML reduced to readable text. The URL, method, headers and body all
// come from the model, so the client is guarded: only public hosts are
// reached (at the start, at every redirect and at every connection, which
// goes to the very address that was checked), nothing goes through a proxy,
// requests, redirects, answers and time are bounded, and credential
// placeholders are refused outright.
//
//   std::string answer = TRY(webfetch::WebSourceFetch(call, R"({"url":"https://example.com/"})"));
//
// Thread-safety: any thread, many calls at once; each call has its own client.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/dial.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::sessionmcp::webfetch {

// How a fetch reaches the network. The defaults are the production ones;
// tests name a resolver, the connection beneath the guards, an authority of
// their own and a shorter time limit.
struct FetchOptions {
  netproxy::LookupFunc lookup{};   // Empty: the system resolver.
  netproxy::DialFunc dial{};       // Connects to an address already checked; empty: a plain 10 s dial.
  std::string ca_file_for_test{};  // Empty: the system's authorities.
  std::chrono::nanoseconds exchange_timeout{std::chrono::seconds(20)};  // Redirects and body read included.
};

// The tool: decodes the arguments ({"url", "method", "headers", "body"}),
// fetches, and answers {"status", "content_type", "bytes", "truncated",
// "extracted", "body"}. Failures are the tool's error texts ("invalid
// arguments", "url is required", "target host is not a public address (SSRF
// guard)", "fetch failed: ...", ...); an HTTP error status is an answer, not
// a failure. Blocks for at most about 20 s.
[[nodiscard]] Result<std::string> WebSourceFetch(const ctx::Context& call, std::string_view arguments,
                                                 const FetchOptions& options = {});

// The guarded client of one call: direct connections pinned to checked
// public addresses, at most 5 requests per redirect chain, each hop checked,
// the exchange timeout for the whole exchange.
netproxy::Client WebSourceClient(const FetchOptions& options = {});

// Whether the credential placeholder marker appears in the method, the URL,
// the body or any header name or value, also behind layers of percent-escapes.
bool ContainsWebCredentialMarkerInArgs(std::string_view url, std::string_view method,
                                       const std::map<std::string, std::string>& headers, std::string_view body);
bool ContainsWebCredentialMarker(std::string_view text);
// `text` with one layer of %XX escapes decoded, and whether any was.
std::pair<std::string, bool> DecodeWebCredentialPercentEscapes(std::string_view text);

}  // namespace zolt::sessionmcp::webfetch
