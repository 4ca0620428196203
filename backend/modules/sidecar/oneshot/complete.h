#pragma once
// A single model answer without a conversation, asked of the engine, which
// holds the user's providers and models, through its route POST /api/complete.
// Each feature gets its own completion function with its token budget:
//
//   const oneshot::CompletionFunc complete = oneshot::KernelOneShotCompleteWithBudget(&supervisor, 1200);
//   std::string answer = TRY(complete(context, system_text, prompt));
//
// Nothing is logged (prompts and answers are the user's) and nothing is
// retried: callers decide. No request follows a redirect.
//
// Thread-safety: a completion function may be called from many threads at
// once; it shares only its HTTP client.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::oneshot {

// The overall limit of one completion, and the most bytes of its answer read.
inline constexpr std::chrono::seconds kCompleteTimeout{90};
inline constexpr std::int64_t kCompleteAnswerLimit = 1 << 20;

// (context, system text, prompt) -> the answer text (possibly empty).
using CompletionFunc =
    std::function<Result<std::string>(const ctx::Context& context, std::string_view system, std::string_view prompt)>;

// A completion function over `supervisor` (may be null: every call fails with
// "kernel unavailable") with `budget` as max_tokens. Each call takes the
// engine's base URL and token afresh, without waiting, and refuses a base
// that is not a plain loopback origin with "kernel gateway is not loopback",
// sending nothing. The caller's context bounds a call besides the 90 s.
CompletionFunc KernelOneShotCompleteWithBudget(sidecar::Supervisor* supervisor, int budget);

// POST /api/complete {"prompt","system","max_tokens"} (system written also
// when empty) with the bearer token when it is not blank, through `client`;
// the answer read up to 1 MiB. Errors: "POST /api/complete failed" (no answer;
// the transport's error is not passed on), "POST /api/complete -> HTTP <status>"
// for a status outside 2xx (unwraps to the engine's KernelError), and
// "POST /api/complete: unreadable reply" for a body whose first JSON value is
// not an object with a text `text` where present, or that was cut at the limit.
// A missing `text` is the empty answer.
Result<std::string> postKernelComplete(const ctx::Context& context, const netproxy::Client& client,
                                       std::string_view base_url, std::string_view token, std::string_view system,
                                       std::string_view prompt, int budget);

}  // namespace zolt::sidecar::oneshot
