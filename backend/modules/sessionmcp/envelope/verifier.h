#pragma once
// Verification of the caller envelopes and the per-call flow that stores what
// was verified in the call's context, where tools read it back.
//
//   envelope::IdentityVerifier identity(secret, audience);
//   envelope::ContextVerifier context(secret, audience);
//   auto call = envelope::ContextWithVerifiedCallerIdentity(ctx, "sessions", name, args, meta, &identity, &context);
//   if (!call) { refuse }   // the reason is for the log only
//   auto session = envelope::VerifiedCallerSessionID(*call);
//
// Thread-safety: a verifier may be used from any thread; its replay memory
// has its own lock, so two calls with one nonce never both pass.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmcp::envelope {

// Milliseconds since the Unix epoch.
using NowMs = std::function<std::int64_t()>;
std::int64_t WallClockMs();

struct VerifiedCallerContext {
  std::string session_id{};
  std::string origin_kind{};
  std::string im_channel{};
  std::string source_turn_id{};
  std::string permission_mode{};
  std::string assistant_message_id{};
};

// What both verifiers share: the key (the bytes of the secret text), the
// audience (the sessions profile URL), the clock and a replay memory of at
// most 8192 nonces, each forgotten once its time is more than five minutes old.
class NonceVerifier {
 public:
  NonceVerifier(std::string secret, std::string audience, NowMs now = WallClockMs);
  const std::string& audience() const { return audience_; }

 protected:
  // `kind` is "identity" or "context" in the refusal texts.
  Result<void> RememberNonce(std::string_view kind, const std::string& nonce, std::int64_t issued_at_ms,
                             std::int64_t now_ms);
  const std::string secret_;
  const std::string audience_;
  const NowMs now_;

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> seen_nonces_;  // Guarded by mu_.
};

class IdentityVerifier final : public NonceVerifier {
 public:
  using NonceVerifier::NonceVerifier;
  // The verified session id, or the first failing check's text.
  Result<std::string> Verify(std::string_view tool_name, std::string_view arguments, std::string_view envelope);
};

class ContextVerifier final : public NonceVerifier {
 public:
  using NonceVerifier::NonceVerifier;
  Result<VerifiedCallerContext> Verify(std::string_view tool_name, std::string_view arguments,
                                       std::string_view envelope);
};

// Whether `profile` accepts envelopes at all.
bool ProfileAcceptsCallerEnvelopes(std::string_view profile);

// Reads both envelopes out of `meta` and verifies them for this call. Neither
// present: `call` unchanged (unverified). Null verifiers count as unavailable.
Result<ctx::Context> ContextWithVerifiedCallerIdentity(const ctx::Context& call, std::string_view profile,
                                                       std::string_view tool_name, std::string_view arguments,
                                                       std::string_view meta, IdentityVerifier* identity,
                                                       ContextVerifier* context);

// The verified caller of this call, when its id is not blank.
std::optional<std::string> VerifiedCallerSessionID(const ctx::Context& call);
std::optional<VerifiedCallerContext> VerifiedCallerContextOf(const ctx::Context& call);

}  // namespace zolt::sessionmcp::envelope
