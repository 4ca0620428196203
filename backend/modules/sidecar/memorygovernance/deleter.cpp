#include "backend/modules/sidecar/memorygovernance/deleter.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/modules/sidecar/oneshot/health.h"
#include "backend/modules/sidecar/oneshot/raw_json.h"
#include "backend/modules/sidecar/relay/filters.h"

namespace zolt::sidecar::memorygovernance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kRequestTimeout = 60s;
constexpr std::int64_t kAnswerLimit = 262144;
constexpr std::string_view kFeature = "memory_delete_all_v1";
constexpr std::string_view kRoute = "/api/memory/delete-all";
constexpr std::string_view kTransportFailure = "POST /api/memory/delete-all failed";
constexpr std::size_t kQuotedErrorLimit = 64;

// One attempt: an outcome, or none when the request was not delivered or no
// answer came.
std::optional<DeleteOutcome> Attempt(const ctx::Context& context, const netproxy::Client& client,
                                     const gatewayauth::LoopbackAddress& target, std::string_view operation_id) {
  auto request = gatewayauth::NewJSONRequest(context, target.base_url, target.token, "POST", kRoute,
                                             json{{"operationId", std::string(operation_id)}});
  if (!request) return DeleteOutcome{.status = std::string(kFailed), .detail = "POST /api/memory/delete-all: bad endpoint"};
  auto response = gatewayauth::Send(client, std::move(*request), kAnswerLimit);
  if (!response) return std::nullopt;

  const int status = response->status_code;
  const json answer = json::parse(response->body, nullptr, false);
  const bool decoded = answer.is_object() && !response->truncated && !response->read_err;
  const bool ok = decoded && answer.value("ok", json()) == true;
  std::string error_text;
  if (decoded) {
    if (const auto error = answer.find("error"); error != answer.end() && error->is_string()) {
      error_text = error->get<std::string>();
    }
  }
  const std::string detail = fmt::format("POST /api/memory/delete-all -> HTTP {} {}", status,
                                         error_text.size() <= kQuotedErrorLimit ? error_text : "");

  // Passed on as the engine wrote it.
  std::string receipt;
  if (decoded) {
    if (const auto raw = oneshot::RawMember(response->body, "receipt"); raw && *raw != "null") receipt = *raw;
  }
  if (status == 200 && ok) {
    const json parsed = json::parse(receipt, nullptr, false);
    const bool confirms = parsed.is_object() && parsed.value("schema", json()) == "zolt.memory.deletion_receipt.v1" &&
                          parsed.value("status", json()) == "deleted" && !operation_id.empty() &&
                          parsed.value("operationId", json()) == operation_id;
    if (confirms) return DeleteOutcome{.status = std::string(kDeleted), .receipt = std::move(receipt)};
  }
  if (status < 200 || status > 299) {
    const gatewayauth::KernelError kernel = gatewayauth::ParseKernelError(status, response->body);
    std::string_view refusal;
    if (status == 404) {
      refusal = kUnsupported;
    } else if (kernel.code == "legacy" && status == 503 && error_text == "memory_disabled") {
      refusal = kMemoryDisabled;
    } else if (kernel.code == "legacy" && status == 501) {
      refusal = kUnsupported;
    } else if (kernel.code == "memory.disabled") {
      refusal = kMemoryDisabled;
    } else if (kernel.code == "memory.unsupported") {
      refusal = kUnsupported;
    }
    if (!refusal.empty()) return DeleteOutcome{.status = std::string(refusal)};
  }
  if (status >= 500 || (status == 200 && ok)) return DeleteOutcome{.status = std::string(kUnknown), .detail = detail};
  return DeleteOutcome{.status = std::string(kFailed), .detail = detail};
}

}  // namespace

MemoryDeleter KernelMemoryDeleter(sidecar::Supervisor* supervisor) {
  // Fresh connections only: a transport that quietly resent a request lost on
  // a pooled connection would repeat the deletion behind the retry rule below.
  auto client = std::make_shared<const netproxy::Client>(
      gatewayauth::LoopbackOnlyClient(kRequestTimeout, {.keep_alive = false}));
  return [supervisor, client](const ctx::Context& context, std::string_view operation_id) -> DeleteOutcome {
    const gatewayauth::LoopbackAddress target = oneshot::TargetOf(supervisor);
    if (!relay::ValidateLoopbackBase(target.base_url)) {
      return {.status = std::string(kFailed), .detail = "gateway endpoint is not on this computer"};
    }
    auto features = oneshot::kernelHealthFeatures(context, *client, target.base_url, target.token);
    if (!features) return {.status = std::string(kFailed), .detail = features.error().Text()};
    if (!oneshot::HasFeature(*features, kFeature)) return {.status = std::string(kUnsupported)};

    if (auto first = Attempt(context, *client, target, operation_id)) return std::move(*first);
    // The first request may have reached the engine: a second one is trusted
    // only to confirm, never to refuse.
    auto second = Attempt(context, *client, target, operation_id);
    if (!second) return {.status = std::string(kUnknown), .detail = std::string(kTransportFailure)};
    if (second->status == kDeleted) return std::move(*second);
    return {.status = std::string(kUnknown), .detail = std::move(second->detail)};
  };
}

}  // namespace zolt::sidecar::memorygovernance
