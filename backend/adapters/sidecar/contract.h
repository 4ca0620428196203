#pragma once
// What the supervisor relies on of the agent engine `zolt-cli`, a program
// outside this system; whatever stands in for the engine must honour it.

#include <array>
#include <chrono>
#include <string_view>

namespace zolt::sidecar::engine {

// The executable: carried gzip-compressed and unpacked into the executable
// slot, or a managed copy. The build fixes its expected SHA-256.
inline constexpr std::string_view kExecutableName = "zolt-cli";

// Serves the gateway on loopback until the process ends. Its output goes to
// the engine log; it runs in the user's home; endpoint, safe-boot and
// heartbeat switches and the native bootstrap come through its environment
// and standard input.
inline constexpr std::array<std::string_view, 3> kGatewayArgs = {"gateway", "start", "--foreground"};

// Prints the version text on standard output and exits 0, within the limit.
inline constexpr std::string_view kVersionArg = "--version";
inline constexpr std::chrono::seconds kVersionLimit{3};

// GET: 200 with a JSON object; `crate_name` "zolt-webui" marks the web-enabled
// build; also `features` (texts), `git_sha`, `git_dirty`.
inline constexpr std::string_view kHealthRoute = "/api/health";
inline constexpr std::string_view kWebBuildCrateName = "zolt-webui";
// GET: 503 while the boot shell answers; anything else means serving.
inline constexpr std::string_view kHealthzRoute = "/healthz";
inline constexpr int kBootShellStatus = 503;

// Files the engine writes in the agent home, read by the supervisor.
inline constexpr std::string_view kEndpointFile = "gateway.endpoint.json";
inline constexpr std::string_view kGatewayPidFile = "zolt-gateway.pid";
inline constexpr std::string_view kSelfHealLog = "recovery/self-heal.jsonl";

// Log lines of the engine that the supervisor reads: the boot failure marker
// (followed by one of the four boot failure codes) and the refusal of data
// written by a newer version ("schema version <n> is newer than supported <m>").
inline constexpr std::string_view kBootFailureMarker = "zolt gateway: boot failure code=";

// An engine started without a library it needs exits with this status, and
// the loader says so in its output.
inline constexpr int kMissingLibraryExitStatus = 127;
inline constexpr std::string_view kMissingLibraryText = "error while loading shared libraries";

}  // namespace zolt::sidecar::engine
