#pragma once
// The question to the running engine about where it keeps its memory
// embeddings: GET /api/memory/embedder, {"ok": true, "placement": "..."}.
// The supervisor asks it at most once per ready engine (running_facts.h).
//
// Thread-safety: any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/running_facts.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::gatewayauth {

// How long one question may take, and the most answer bytes read.
inline constexpr std::chrono::seconds kMemoryPlacementCallLimit{3};
inline constexpr std::int64_t kMemoryPlacementBodyLimit = 4096;

// The engine's `placement` word. The endpoint, without trailing "/" ("" is
// the default engine address), must be on this computer; the token is read
// from the agent home.
Result<std::string> ReadMemoryPlacement(const netproxy::Client& client, std::string_view endpoint,
                                        const std::filesystem::path& agent_home);
// The supervisor's reader: fails with "no governance surface" without
// asking while `governance_present` answers false; otherwise asks through
// one direct loopback client with the call limit.
sidecar::RunningKernelPlacementReader RunningKernelMemoryPlacement(std::function<bool()> governance_present);

}  // namespace zolt::gatewayauth
