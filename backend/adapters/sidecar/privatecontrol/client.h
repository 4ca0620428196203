#pragma once
// The one way a private control request leaves the program: a client of its
// own per exchange, direct (no proxy of any kind), never following a redirect
// (a 3xx is the answer), its connection closed when the exchange ends.
// Blocks; any thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::privatecontrol {

struct PrivateRequest {
  std::string method{};
  std::string url{};
  // Besides Content-Type "application/json", which every request carries.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Bounds the whole exchange, within the caller's context.
  std::chrono::nanoseconds budget{};
  // A longer reply is a failure.
  std::size_t reply_limit = 0;
};

struct PrivateReply {
  int status = 0;
  std::string body{};
};

// The reply's body could not be read to its end, or was longer than the
// limit: the request reached the engine, its answer is unknown.
extern const Error ErrReplyUnread;

// Sends `request` and reads its whole reply. Errors: the transport's, the
// context's, and, matching ErrReplyUnread, "reply exceeds <limit> bytes" for
// an oversized body and the read's own text for a body cut short.
[[nodiscard]] Result<PrivateReply> SendPrivate(const ctx::Context& context, const PrivateRequest& request);

}  // namespace zolt::sidecar::privatecontrol
