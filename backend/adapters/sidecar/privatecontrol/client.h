#pragma once
// The one way a private control request leaves the program: a client of its
// own per exchange, direct (no proxy of any kind), never following a redirect
// (a 3xx is the answer), its connection closed when the exchange ends.
// Blocks; any thread.

#include <chrono>
#include <cstddef>
#include <optional>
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
  // Not zero: the body of an answer other than 200 and below 500 is read for
  // at most this long once its head arrived; the read then ends as cut short.
  std::chrono::nanoseconds refusal_read{};
  // True: a body cut short or over the limit still gives the reply, with
  // what was read (at most the limit plus one byte) and `unread` set.
  bool keep_unread = false;
};

struct PrivateReply {
  int status = 0;
  std::string body{};
  // With `keep_unread`: why the body is not whole (an ErrReplyUnread).
  std::optional<Error> unread{};
};

// The reply's body could not be read to its end, or was longer than the
// limit: the request reached the engine, its answer is unknown.
extern const Error ErrReplyUnread;

// Sends `request` and reads its whole reply. Errors: the transport's, the
// context's, and, matching ErrReplyUnread, "reply exceeds <limit> bytes" for
// an oversized body and the read's own text for a body cut short.
[[nodiscard]] Result<PrivateReply> SendPrivate(const ctx::Context& context, const PrivateRequest& request);

}  // namespace zolt::sidecar::privatecontrol
