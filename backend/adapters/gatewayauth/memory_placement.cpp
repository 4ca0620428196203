#include "backend/adapters/gatewayauth/memory_placement.h"

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/loopbackhttp/loopbackhttp.h"

namespace zolt::gatewayauth {

Result<std::string> ReadMemoryPlacement(const netproxy::Client& client, std::string_view endpoint,
                                        const std::filesystem::path& agent_home) {
  std::string_view base = endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = base.empty() ? std::string("http://127.0.0.1:9700") : std::string(base);
  if (!loopbackhttp::IsLoopbackURL(url)) {
    return Fail(std::string("GET /api/memory/embedder: endpoint is not on this computer"));
  }
  const std::string token = ReadToken(agent_home).value_or("");
  const ctx::Cancelable call = ctx::WithTimeout(ctx::Context::Background(), kMemoryPlacementCallLimit);
  auto request = NewRequest(call.context, url, token, "GET", "/api/memory/embedder", std::nullopt);
  if (!request) {
    call.cancel();
    return Fail(std::string("GET /api/memory/embedder: bad endpoint"));
  }
  auto response = Send(client, std::move(*request), kMemoryPlacementBodyLimit);
  call.cancel();
  if (!response) return Fail(errors::Wrap(response.error(), "GET /api/memory/embedder failed"));
  if (response->status_code != 200) {
    return Fail(response->Fail("GET /api/memory/embedder -> HTTP {}", response->status_code));
  }
  nlohmann::json body;
  if (response->UsableBody("memory placement answer") && response->Decode(body) && body.is_object() &&
      body.contains("ok") && body["ok"] == true && body.contains("placement") && body["placement"].is_string()) {
    return body["placement"].get<std::string>();
  }
  return Fail(std::string("GET /api/memory/embedder: no placement"));
}

sidecar::RunningKernelPlacementReader RunningKernelMemoryPlacement(std::function<bool()> governance_present) {
  return [client = NoProxyClient(kMemoryPlacementCallLimit), governance_present = std::move(governance_present)](
             const std::string& endpoint, const std::filesystem::path& agent_home) -> Result<std::string> {
    if (!governance_present || !governance_present()) return Fail(std::string("no governance surface"));
    return ReadMemoryPlacement(client, endpoint, agent_home);
  };
}

}  // namespace zolt::gatewayauth
