#include "backend/modules/sidecar/oneshot/health.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/endpoint_url.h"

namespace zolt::sidecar::oneshot {

namespace {
constexpr std::int64_t kHealthAnswerLimit = 65536;
}  // namespace

gatewayauth::LoopbackAddress TargetOf(const sidecar::Supervisor* supervisor) {
  if (supervisor == nullptr) return {.base_url = std::string(sidecar::kDefaultEndpointURL), .token = ""};
  return gatewayauth::LoopbackTarget(*supervisor);
}

Result<std::vector<std::string>> kernelHealthFeatures(const ctx::Context& context, const netproxy::Client& client,
                                                      std::string_view base, std::string_view token) {
  auto request = gatewayauth::NewRequest(context, base, token, "GET", "/api/health", std::nullopt);
  if (!request) return Fail(errors::New("GET /api/health: bad endpoint"));
  auto response = gatewayauth::Send(client, std::move(*request), kHealthAnswerLimit);
  if (!response) return Fail(errors::New("GET /api/health failed"));
  if (response->status_code != 200) return Fail(response->Fail("GET /api/health -> HTTP {}", response->status_code));
  const Error unreadable = errors::New("GET /api/health: unreadable answer");
  nlohmann::json answer;
  if (response->truncated || response->read_err || !response->Decode(answer) || !answer.is_object()) {
    return Fail(unreadable);
  }
  std::vector<std::string> features;
  const auto list = answer.find("features");
  if (list == answer.end() || list->is_null()) return features;
  if (!list->is_array()) return Fail(unreadable);
  for (const auto& feature : *list) {
    if (!feature.is_string()) return Fail(unreadable);
    features.push_back(feature.get<std::string>());
  }
  return features;
}

bool HasFeature(const std::vector<std::string>& features, std::string_view name) {
  return std::find(features.begin(), features.end(), name) != features.end();
}

}  // namespace zolt::sidecar::oneshot
