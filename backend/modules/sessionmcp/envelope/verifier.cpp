#include "backend/modules/sessionmcp/envelope/verifier.h"

#include <openssl/crypto.h>

#include <any>
#include <chrono>

#include <fmt/format.h>

#include "backend/modules/sessionmcp/envelope/envelope.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sessionmcp::envelope {
namespace {

constexpr std::uint64_t kTimestampLimit = std::uint64_t{1} << 63;

// Private keys of the verified values in a call's context.
const char kVerifiedIdentityKey = 0;
const char kVerifiedContextKey = 0;

struct VerifiedIdentity {
  std::string session_id;
};

bool ValidSessionID(std::string_view id) { return !id.empty() && id.size() <= 512 && utf8::ValidUTF8(id); }

// Compares every byte, wherever the first difference lies.
bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool Fresh(std::uint64_t issued_at_ms, std::int64_t now_ms) {
  const auto issued = static_cast<std::int64_t>(issued_at_ms);
  return issued >= now_ms - kClockWindowMs && issued <= now_ms + kClockWindowMs;
}

}  // namespace

std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

NonceVerifier::NonceVerifier(std::string secret, std::string audience, NowMs now)
    : secret_(std::move(secret)), audience_(std::move(audience)), now_(std::move(now)) {}

Result<void> NonceVerifier::RememberNonce(std::string_view kind, const std::string& nonce, std::int64_t issued_at_ms,
                                          std::int64_t now_ms) {
  const std::lock_guard lock(mu_);
  std::erase_if(seen_nonces_, [&](const auto& entry) { return entry.second < now_ms - kClockWindowMs; });
  if (seen_nonces_.contains(nonce)) return Fail(fmt::format("desktop caller {} nonce was already used", kind));
  if (seen_nonces_.size() >= kReplayMemory) {
    return Fail(fmt::format("desktop caller {} replay cache is saturated", kind));
  }
  seen_nonces_.emplace(nonce, issued_at_ms);
  return {};
}

Result<std::string> IdentityVerifier::Verify(std::string_view tool_name, std::string_view arguments,
                                             std::string_view raw) {
  const CallerIdentityEnvelope e = TRY(DecodeCallerIdentityEnvelope(raw));
  if (e.version != 1) return Fail("unsupported desktop caller identity version");
  if (!ValidSessionID(e.session_id)) return Fail("invalid desktop caller session_id");
  if (e.tool_name != tool_name) return Fail("desktop caller identity tool mismatch");
  if (e.audience != audience_) return Fail("desktop caller identity audience mismatch");
  if (!IsLowerHex(e.arguments_sha256, 64)) return Fail("invalid desktop caller arguments digest");
  const auto digest = ArgumentsSHA256(arguments);
  if (!digest) return Fail("invalid tool arguments for caller identity");
  if (!SameDigest(*digest, e.arguments_sha256)) return Fail("desktop caller identity arguments mismatch");
  if (e.issued_at_ms >= kTimestampLimit) return Fail("invalid desktop caller identity timestamp");
  const std::int64_t now = now_();
  if (!Fresh(e.issued_at_ms, now)) return Fail("desktop caller identity timestamp is outside the freshness window");
  if (!IsLowerUUID(e.nonce)) return Fail("invalid desktop caller identity nonce");
  if (!IsLowerHex(e.signature, 64)) return Fail("invalid desktop caller identity signature");
  const std::string mac = HmacSha256Hex(secret_, CallerIdentitySigningInput(e.version, e.session_id, e.tool_name,
                                                                            e.arguments_sha256, e.audience,
                                                                            e.issued_at_ms, e.nonce));
  if (!SameDigest(mac, e.signature)) return Fail("desktop caller identity signature mismatch");
  TRY(RememberNonce("identity", e.nonce, static_cast<std::int64_t>(e.issued_at_ms), now));
  return e.session_id;
}

Result<VerifiedCallerContext> ContextVerifier::Verify(std::string_view tool_name, std::string_view arguments,
                                                      std::string_view raw) {
  const CallerContextEnvelope e = TRY(DecodeCallerContextEnvelope(raw));
  if (e.version != 1) return Fail("unsupported desktop caller context version");
  if (!ValidSessionID(e.session_id)) return Fail("invalid desktop caller context session_id");
  if (e.tool_name != tool_name) return Fail("desktop caller context tool mismatch");
  if (e.audience != audience_) return Fail("desktop caller context audience mismatch");
  if (!IsLowerHex(e.arguments_sha256, 64)) return Fail("invalid desktop caller context arguments digest");
  const auto digest = ArgumentsSHA256(arguments);
  if (!digest) return Fail("invalid tool arguments for caller context");
  if (!SameDigest(*digest, e.arguments_sha256)) return Fail("desktop caller context arguments mismatch");
  TRY(ValidateCallerOrigin(e.origin_kind, e.im_channel));
  TRY(ValidateSourceTurnID(e.source_turn_id));
  TRY(ValidatePermissionMode(e.permission_mode));
  if (!e.assistant_message_id.empty() && !IsLowerUUID(e.assistant_message_id)) {
    return Fail("desktop caller context assistant message id is invalid");
  }
  if (e.issued_at_ms >= kTimestampLimit) return Fail("invalid desktop caller context timestamp");
  const std::int64_t now = now_();
  if (!Fresh(e.issued_at_ms, now)) return Fail("desktop caller context timestamp is outside the freshness window");
  if (!IsLowerUUID(e.nonce)) return Fail("invalid desktop caller context nonce");
  if (!IsLowerHex(e.signature, 64)) return Fail("invalid desktop caller context signature");
  if (!SameDigest(HmacSha256Hex(secret_, CallerContextSigningInput(e)), e.signature)) {
    return Fail("desktop caller context signature mismatch");
  }
  TRY(RememberNonce("context", e.nonce, static_cast<std::int64_t>(e.issued_at_ms), now));
  return VerifiedCallerContext{.session_id = e.session_id,
                               .origin_kind = e.origin_kind,
                               .im_channel = e.im_channel,
                               .source_turn_id = e.source_turn_id,
                               .permission_mode = e.permission_mode,
                               .assistant_message_id = e.assistant_message_id};
}

bool ProfileAcceptsCallerEnvelopes(std::string_view profile) {
  return profile == "sessions" || profile == "browser-pane" || profile == "agent-context" ||
         profile == "image-generation" || profile == "speech-generation" || profile == "computer-use";
}

Result<ctx::Context> ContextWithVerifiedCallerIdentity(const ctx::Context& call, std::string_view profile,
                                                       std::string_view tool_name, std::string_view arguments,
                                                       std::string_view meta, IdentityVerifier* identity,
                                                       ContextVerifier* context) {
  const auto identity_raw = TRY(CallerIdentityFromMeta(meta));
  const auto context_raw = TRY(CallerContextFromMeta(meta));
  if (!identity_raw && !context_raw) return call;
  if (!ProfileAcceptsCallerEnvelopes(profile)) {
    return Fail("desktop caller metadata is not accepted by this MCP profile");
  }
  if (!identity_raw) return Fail("desktop caller context requires the caller identity envelope");
  if (identity == nullptr) return Fail("desktop caller identity verifier is unavailable");
  std::string session = TRY(identity->Verify(tool_name, arguments, *identity_raw));
  ctx::Context verified = ctx::WithValue(call, &kVerifiedIdentityKey, VerifiedIdentity{std::move(session)});
  if (!context_raw) return verified;
  if (context == nullptr) return Fail("desktop caller context verifier is unavailable");
  VerifiedCallerContext facts = TRY(context->Verify(tool_name, arguments, *context_raw));
  const auto caller = VerifiedCallerSessionID(verified);
  if (!caller || *caller != facts.session_id) return Fail("desktop caller context session mismatch");
  return ctx::WithValue(verified, &kVerifiedContextKey, std::move(facts));
}

std::optional<std::string> VerifiedCallerSessionID(const ctx::Context& call) {
  const std::any* value = call.Value(&kVerifiedIdentityKey);
  if (value == nullptr) return std::nullopt;
  const auto& identity = std::any_cast<const VerifiedIdentity&>(*value);
  if (ascii::TrimSpace(identity.session_id).empty()) return std::nullopt;
  return identity.session_id;
}

std::optional<VerifiedCallerContext> VerifiedCallerContextOf(const ctx::Context& call) {
  const std::any* value = call.Value(&kVerifiedContextKey);
  if (value == nullptr) return std::nullopt;
  const auto& facts = std::any_cast<const VerifiedCallerContext&>(*value);
  if (ascii::TrimSpace(facts.session_id).empty()) return std::nullopt;
  return facts;
}

}  // namespace zolt::sessionmcp::envelope
