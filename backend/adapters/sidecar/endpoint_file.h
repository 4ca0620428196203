#pragma once
// The endpoint the engine publishes in `gateway.endpoint.json` in its agent
// home: where its gateway listens, which process it is, and whether calls to
// it need a bearer token. The engine writes the file; this program only reads
// it, and trusts a record only while its process runs, its base is plain HTTP
// on a loopback host and something answers HTTP there. An unreadable,
// oversized, invalid or stale file simply means no endpoint.
//
// Internal to the supervisor's module. Any thread; nothing here takes a lock.
// The functions that validate a record block for one HTTP request of at most
// 2 s.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::sidecar {

// Bytes the endpoint file may have; a longer file is ignored.
inline constexpr std::int64_t kEndpointFileByteBudget = 4096;
// How long the endpoint of a record has to answer.
inline constexpr std::chrono::seconds kEndpointAnswerBudget{2};

struct GatewayEndpointFile {
  int schema_version = 0;
  std::string http_base{};
  std::string ws_url{};  // Read, not used.
  std::int64_t pid = 0;
  std::int64_t started_at = 0;
  std::string version{};
  std::string token_file{};  // Non-empty when the engine requires a bearer token.
};

// The agent home's endpoint file when it is valid: a regular file of at most
// 4096 bytes holding a JSON object whose known keys have their types,
// "schema_version" 1, "pid" above 0 and a non-empty "http_base". Anything else
// (missing, a pipe or directory, too long, not JSON) is nullopt. Never blocks
// on a pipe.
std::optional<GatewayEndpointFile> ReadGatewayEndpointFile(const std::filesystem::path& agent_home);

// The record's base URL, trailing "/" removed and normalised ("localhost" ->
// 127.0.0.1), when its process is not known to be gone, the base is a
// LoopbackHTTPBase and EndpointAnswersHTTP; nullopt otherwise.
std::optional<std::string> ValidGatewayEndpointRecord(const GatewayEndpointFile& record);

// `url` parses, its scheme is "http" and its host is "localhost" (any case)
// or a loopback IP literal (127.0.0.0/8, ::1).
bool LoopbackHTTPBase(std::string_view url);

// GET <base>/api/health returns any HTTP response, whatever its status: the
// connection and then the exchange each within kEndpointAnswerBudget
// (...Within: `budget`). Only plain HTTP to an IP literal host (or
// "localhost") is tried; no name is looked up.
bool EndpointAnswersHTTP(const std::string& base);
bool EndpointAnswersHTTPWithin(const std::string& base, std::chrono::nanoseconds budget);

// The validated base of the agent home's endpoint file, or empty text.
std::string DiscoveredEndpointCandidate(const std::filesystem::path& agent_home);

// DiscoveredEndpointCandidate, but only when the supervisor pidfile of the
// agent home reads and records the file's pid as its child, and that pid was
// not reused since (RecordedChildStillItself): only an engine this program
// launched may redirect where the supervisor probes. Else empty.
std::string DiscoveredOwnEndpoint(const std::filesystem::path& agent_home);

// Both URLs, trailing "/" removed and normalised, are equal and non-empty.
bool DiscoveredEndpointMatchesProbe(std::string_view discovered, std::string_view probe);

// Whether calls to the agent home's engine must carry the bearer token of
// `gateway.token`: false only when the endpoint file is valid, its process is
// not known to be gone and its "token_file" is blank. Any doubt means true.
bool GatewayAuthExpectsToken(const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar
