#pragma once
// Where the engine serves: the gateway URL and bind address it is given, with
// an operator's own bind kept while it still covers that URL; the agent home
// variables of an overridden agent home; and the tail of the engine log for
// failure reports. Any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar::spawnenv {

// Sets ZOLT_GATEWAY_URL (the endpoint without trailing "/", the default
// endpoint when nothing is left) and ZOLT_GATEWAY_BIND, names matched with
// case. An endpoint that does not parse leaves both as inherited.
EnvList DaemonEnvWithGatewayEndpoint(EnvList env, std::string_view endpoint);
// The first inherited ZOLT_GATEWAY_BIND (exact name) on `port` whose host
// covers `host`, else `host` ("127.0.0.1" for "" and "localhost") and `port`.
std::string GatewayBindForEndpoint(const EnvList& env, std::string_view host, std::string_view port);
// Whether a server bound to `bind_host` is reachable at `endpoint_host`.
bool BindHostCovers(std::string_view bind_host, std::string_view endpoint_host);
// The endpoint's port (443 for https, 80 for other schemes when none is
// written); 0 when the URL does not parse or the port is not a number.
int PortFromEndpoint(std::string_view endpoint);

// Sets ZOLT_CODING_AGENT_DIR to `agent_home` while the agent home is
// overridden (a selected enterprise identity, or ZOLT_AGENT_DIR).
EnvList DaemonEnvWithKernelAgentDir(EnvList env, const std::filesystem::path& agent_home);
// For the command-line proxy mode: with a selected enterprise identity, sets
// ZOLT_AGENT_DIR and ZOLT_CODING_AGENT_DIR to its agent home.
EnvList CommandLineProxyEnv(EnvList env);

// Failure reports ask for this many lines of the engine log.
inline constexpr int kFailureReportLines = 20;

// The last `count` lines of the log at `path`, reading at most its last
// 128 KiB; the open error for anything but a regular file.
Result<std::string> TailLogFile(const std::filesystem::path& path, int count);
// The same on an open file of `size` bytes; a file that shrinks meanwhile is
// read again at its new size.
Result<std::string> TailLogReader(sys::File& file, std::int64_t size, int count);
// `text` unchanged when it holds at most `count` lines (trailing newlines
// ignored), else its last `count` lines without a final newline.
std::string TailNLines(std::string_view text, int count);

}  // namespace zolt::sidecar::spawnenv
