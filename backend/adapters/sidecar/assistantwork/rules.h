#pragma once
// What the assistant route accepts: the rule a request must meet before it
// is sent, and the rule a reply must meet, for the request's kind, before it
// is handed back.
//
// Thread-safety: pure functions.

#include <string_view>

#include "backend/adapters/sidecar/assistantwork/contract.h"

namespace zolt::sidecar::assistantwork {

// The request carries exactly the fields of its kind, within their limits.
[[nodiscard]] bool ValidAssistantWorkRequest(const ControlRequest& request);
// The rule of "cancel_run", which none of the general conditions touch.
[[nodiscard]] bool ValidAssistantCancelRun(const ControlRequest& request);
// The rule of "freeze_archive", "checkpoint_archive" and "restore_archive".
[[nodiscard]] bool ValidAssistantTransferRequest(const ControlRequest& request);

// `body` is the raw reply `reply` was decoded from: some rules ask whether a
// key is there at all (null counts as there).
[[nodiscard]] bool ValidAssistantWorkReply(std::string_view body, const ControlRequest& request,
                                           const ControlReply& reply);
[[nodiscard]] bool ValidAssistantDutyPage(const ControlRequest& request, const ControlReply& reply);
[[nodiscard]] bool ValidAssistantWorkSnapshot(const ControlReply& reply);
[[nodiscard]] bool ValidAssistantRunHistory(std::string_view body, const ControlRequest& request,
                                            const ControlReply& reply);
[[nodiscard]] bool ValidAssistantTransferReply(const ControlRequest& request, const ControlReply& reply);

// "Inspect the operation or retry the same request: <cause>", coded
// "operation_unverified", naming the request's command operation when it
// carries one.
[[nodiscard]] Error AssistantWorkUnverified(const Error& cause, const ControlRequest& request);

}  // namespace zolt::sidecar::assistantwork
