// The engine supervisor as the assistant-work broker's host: one typed
// request over the private assistant route, strict on both sides.

#include <string>

#include <fmt/format.h>

#include "backend/adapters/sidecar/assistantwork/codec.h"
#include "backend/adapters/sidecar/assistantwork/rules.h"
#include "backend/adapters/sidecar/privatecontrol/client.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/operationaccept/operationaccept.h"

namespace zolt::sidecar {
namespace {

using assistantwork::MakeRefusal;

constexpr std::size_t kRequestLimit = 131072;
constexpr std::size_t kReplyLimit = 4194304;
// Two slots beyond the others' stay open so that a profile can always be closed.
constexpr int kCapacity = 16;
constexpr int kCloseCapacity = 18;

}  // namespace

Result<assistantwork::ControlReply> Supervisor::AssistantWorkExchange(const ctx::Context& context,
                                                                      const assistantwork::ControlRequest& request) {
  if (!assistantwork::ValidAssistantWorkRequest(request)) {
    return Fail(MakeRefusal("invalid_input", "Invalid typed assistant host request"));
  }
  const bool close = request.kind == "close";
  if (!close && operationaccept::FromContext(context) == nullptr) {
    return Fail(MakeRefusal("trusted_host_required", "Assistant request needs a live governed broker admission"));
  }
  const std::string body = TRY(assistantwork::EncodeControlRequest(request));
  std::chrono::nanoseconds budget;
  {
    const std::lock_guard lock(record_->mu);
    budget = record_->assistant_work_budget;
  }
  const auto unverified = [&](const Error& cause) { return Fail(assistantwork::AssistantWorkUnverified(cause, request)); };

  auto reply = RunPrivateExchange(context, PrivateExchange{.lane = PrivateLane::kAssistantWork,
                                                           .capacity = close ? kCloseCapacity : kCapacity,
                                                           .method = "POST",
                                                           .route = "/api/internal/assistant/v1/control",
                                                           .credential_header = "x-zolt-assistant-credential",
                                                           .headers = {},
                                                           .body = body,
                                                           .request_limit = kRequestLimit,
                                                           .reply_limit = kReplyLimit,
                                                           .budget = budget});
  if (!reply) {
    const PrivateFailure& failure = reply.error();
    switch (failure.kind) {
      case PrivateFailure::Kind::kNotCurrent:
        return Fail(MakeRefusal("managed_kernel_required",
                                "Finish active work and restart a compatible managed kernel with assistant "
                                "continuity enabled"));
      case PrivateFailure::Kind::kAtCapacity:
        return Fail(MakeRefusal("capacity_required",
                                "Assistant host requests are still finishing; retry the same operation"));
      case PrivateFailure::Kind::kOversized:
        return Fail(MakeRefusal("invalid_input", "Assistant request exceeds its bounded input"));
      case PrivateFailure::Kind::kRefused:
      case PrivateFailure::Kind::kWithdrawn:
        return Fail(failure.error);
      case PrivateFailure::Kind::kUnverified:
        if (errors::Is(failure.error, privatecontrol::ErrReplyUnread)) {
          return unverified(Error("assistant response was incomplete or exceeded its bound"));
        }
        return unverified(failure.error);
    }
  }

  if (reply->status != 200) {
    if (auto refusal = assistantwork::ParseControlRefusal(reply->body)) {
      return Fail(errors::Make<assistantwork::Refusal>(std::move(*refusal)));
    }
    return unverified(Error(fmt::format("incompatible managed kernel reply (HTTP {})", reply->status)));
  }
  auto decoded = assistantwork::DecodeControlReply(reply->body);
  if (!decoded) return unverified(decoded.error());
  if (!assistantwork::ValidAssistantWorkReply(reply->body, request, *decoded)) {
    return unverified(Error("assistant reply did not match its accepted operation"));
  }
  return std::move(*decoded);
}

}  // namespace zolt::sidecar
