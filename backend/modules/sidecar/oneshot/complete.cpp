#include "backend/modules/sidecar/oneshot/complete.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/modules/sidecar/relay/filters.h"

namespace zolt::sidecar::oneshot {

CompletionFunc KernelOneShotCompleteWithBudget(sidecar::Supervisor* supervisor, int budget) {
  // One client for every call of this function: its own transport, no proxy,
  // no redirects.
  auto client = std::make_shared<const netproxy::Client>(gatewayauth::LoopbackOnlyClient(kCompleteTimeout));
  return [supervisor, client, budget](const ctx::Context& context, std::string_view system,
                                      std::string_view prompt) -> Result<std::string> {
    if (supervisor == nullptr) return Fail(errors::New("kernel unavailable"));
    const gatewayauth::LoopbackAddress target = gatewayauth::LoopbackTarget(*supervisor);
    if (!relay::ValidateLoopbackBase(target.base_url)) return Fail(errors::New("kernel gateway is not loopback"));
    return postKernelComplete(context, *client, target.base_url, target.token, system, prompt, budget);
  };
}

Result<std::string> postKernelComplete(const ctx::Context& context, const netproxy::Client& client,
                                       std::string_view base_url, std::string_view token, std::string_view system,
                                       std::string_view prompt, int budget) {
  nlohmann::json body = nlohmann::json::object();
  body["prompt"] = std::string(prompt);
  body["system"] = std::string(system);
  body["max_tokens"] = budget;
  netproxy::Request request =
      TRY(gatewayauth::NewJSONRequest(context, base_url, token, "POST", "/api/complete", body));
  auto response = gatewayauth::Send(client, std::move(request), kCompleteAnswerLimit);
  if (!response) return Fail(errors::New("POST /api/complete failed"));
  if (response->status_code < 200 || response->status_code > 299) {
    return Fail(response->Fail("POST /api/complete -> HTTP {}", response->status_code));
  }
  const Error unreadable = errors::New("POST /api/complete: unreadable reply");
  if (response->truncated || response->read_err) return Fail(unreadable);
  nlohmann::json answer;
  if (!response->Decode(answer) || !answer.is_object()) return Fail(unreadable);
  const auto text = answer.find("text");
  if (text == answer.end() || text->is_null()) return std::string();
  if (!text->is_string()) return Fail(unreadable);
  return text->get<std::string>();
}

}  // namespace zolt::sidecar::oneshot
