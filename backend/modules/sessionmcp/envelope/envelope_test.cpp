#include "backend/modules/sessionmcp/envelope/envelope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::sessionmcp::envelope {
namespace {

constexpr std::int64_t kNow = 1'750'000'000'000;
const std::string kSecret(64, 'a');
const std::string kAudience = "http://127.0.0.1:4000/mcp/0123456789abcdef0123456789abcdef";

std::string Nonce(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// A signed identity envelope as the engine writes it, with one field changed
// by `edit` before signing (or after, when `after_signing`).
struct IdentityFields {
  int version = 1;
  std::string session = "s-1";
  std::string tool = "list_sessions";
  std::string arguments = R"({"q":1})";
  std::string audience = kAudience;
  std::int64_t issued = kNow;
  std::string nonce = Nonce(1);
  std::string secret = kSecret;
};

std::string SignedIdentity(const IdentityFields& f, const std::string& extra = "") {
  const std::string digest = *ArgumentsSHA256(f.arguments);
  const std::string signature = HmacSha256Hex(
      f.secret, CallerIdentitySigningInput(static_cast<std::uint8_t>(f.version), f.session, f.tool, digest,
                                           f.audience, static_cast<std::uint64_t>(f.issued), f.nonce));
  return fmt::format(
      R"({{"version":{},"session_id":"{}","tool_name":"{}","arguments_sha256":"{}","audience":"{}","issued_at_ms":{},"nonce":"{}","signature":"{}"{}}})",
      f.version, f.session, f.tool, digest, f.audience, f.issued, f.nonce, signature, extra);
}

TEST(CanonicalArguments, FollowTheWrittenForm) {
  const struct {
    const char* name;
    std::string in;
    std::string canonical;
  } cases[] = {
      {"sorted keys, numbers as written", R"({"b": 1.50, "a": [true, null, "x/y"]})",
       R"({"a":[true,null,"x/y"],"b":1.50})"},
      {"control character", "{\"t\":\"a\\u001fb\"}", "{\"t\":\"a\\u001fb\"}"},
      {"line feed", R"({"t":"a\nb"})", R"({"t":"a\nb"})"},
      {"html and separators raw", "{\"t\":\"<&>\\u2028\"}", "{\"t\":\"<&>\xe2\x80\xa8\"}"},
      {"non-ASCII raw", "{\"t\":\"\\u00e9\"}", "{\"t\":\"\xc3\xa9\"}"},
      {"exponent and minus zero", "[1e3,-0,1.0]", "[1e3,-0,1.0]"},
      {"null", "null", "null"},
      {"nested byte order", R"({"B":{"z":1,"a":2},"a":0})", R"({"B":{"a":2,"z":1},"a":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto canonical = CanonicalDesktopArgumentsJSON(c.in);
    ASSERT_TRUE(canonical) << canonical.error().Text();
    EXPECT_EQ(*canonical, c.canonical);
  }
  EXPECT_EQ(WriteCanonicalJSONString("\x1f"), "\"\\u001f\"");
}

TEST(CanonicalArguments, DigestsSeparateAbsentEmptyAndNull) {
  const std::string absent = *ArgumentsSHA256("");
  EXPECT_EQ(absent, sha256::Sha256Hex("zolt.desktop_mcp.arguments.v1\nabsent\n"));
  EXPECT_EQ(*ArgumentsSHA256("{}"), sha256::Sha256Hex("zolt.desktop_mcp.arguments.v1\njson\n{}"));
  EXPECT_EQ(*ArgumentsSHA256("null"), sha256::Sha256Hex("zolt.desktop_mcp.arguments.v1\njson\nnull"));
  EXPECT_NE(absent, *ArgumentsSHA256("{}"));
  EXPECT_NE(*ArgumentsSHA256("{}"), *ArgumentsSHA256("null"));
  EXPECT_EQ(*ArgumentsSHA256(R"({"a":1,"b":2})"), *ArgumentsSHA256(R"({"b":2,"a":1})"));
  EXPECT_NE(*ArgumentsSHA256(R"({"n":1})"), *ArgumentsSHA256(R"({"n":1.0})"));
  EXPECT_FALSE(ArgumentsSHA256("{"));
}

TEST(SigningInput, FramesEachFieldWithItsLength) {
  EXPECT_EQ(CallerIdentitySigningInput(1, "abc", "t", "d", "u", 12, "n"),
            "zolt.desktop_mcp_caller_identity.v1\n1:1\n3:abc\n1:t\n1:d\n1:u\n2:12\n1:n\n");
  CallerContextEnvelope e{.version = 1, .session_id = "s", .tool_name = "t", .arguments_sha256 = "d",
                          .audience = "u", .origin_kind = "desktop_local", .issued_at_ms = 5, .nonce = "n"};
  const std::string base = "zolt.desktop_mcp_caller_context.v1\n1:1\n1:s\n1:t\n1:d\n1:u\n13:desktop_local\n0:\n0:\n1:5\n1:n\n";
  EXPECT_EQ(CallerContextSigningInput(e), base);
  e.assistant_message_id = Nonce(2);
  EXPECT_EQ(CallerContextSigningInput(e), base + "0:\n36:" + Nonce(2) + "\n");
  e.assistant_message_id.clear();
  e.permission_mode = "auto";
  EXPECT_EQ(CallerContextSigningInput(e), base + "4:auto\n");
}

TEST(MetaExtraction, ReadsOnlyObjects) {
  const struct {
    const char* name;
    std::string meta;
    bool ok;
    bool found;
  } cases[] = {
      {"absent", "", true, false},
      {"other keys", R"({"x":1})", true, false},
      {"present", R"({"zolt/desktopCallerIdentityV1":{"version":1}})", true, true},
      {"null", " null ", false, false},
      {"text", R"("x")", false, false},
      {"array", "[]", false, false},
      {"two values", "{} {}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = CallerIdentityFromMeta(c.meta);
    ASSERT_EQ(found.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(found.error().Text(), "invalid _meta: expected an object");
      continue;
    }
    EXPECT_EQ(found->has_value(), c.found);
  }
}

TEST(IdentityVerifier, ChecksInOrderWithTheirTexts) {
  const struct {
    const char* name;
    IdentityFields fields;
    std::string extra;
    std::string tool_called;
    std::string raw;  // Replaces the envelope when set.
    std::string error;
  } cases[] = {
      {"valid", {}, "", "list_sessions", "", ""},
      {"skew -300000", {.issued = kNow - 300000}, "", "list_sessions", "", ""},
      {"skew +300000", {.issued = kNow + 300000}, "", "list_sessions", "", ""},
      {"skew -300001", {.issued = kNow - 300001}, "", "list_sessions", "",
       "desktop caller identity timestamp is outside the freshness window"},
      {"skew +300001", {.issued = kNow + 300001}, "", "list_sessions", "",
       "desktop caller identity timestamp is outside the freshness window"},
      {"extra key", {}, R"(,"extra":1)", "list_sessions", "", "invalid desktop caller identity envelope"},
      {"null envelope", {}, "", "list_sessions", "null", "unsupported desktop caller identity version"},
      {"version 2", {.version = 2}, "", "list_sessions", "", "unsupported desktop caller identity version"},
      {"empty session", {.session = ""}, "", "list_sessions", "", "invalid desktop caller session_id"},
      {"other tool", {}, "", "send_message", "", "desktop caller identity tool mismatch"},
      {"other audience", {.audience = "http://127.0.0.1:1/mcp/x"}, "", "list_sessions", "",
       "desktop caller identity audience mismatch"},
      {"bad nonce", {.nonce = "NOT-A-UUID"}, "", "list_sessions", "", "invalid desktop caller identity nonce"},
      {"wrong key", {.secret = std::string(64, 'b')}, "", "list_sessions", "",
       "desktop caller identity signature mismatch"},
      {"timestamp too large", {.issued = -1}, "", "list_sessions", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityVerifier verifier(kSecret, kAudience, [] { return kNow; });
    std::string raw = c.raw.empty() ? SignedIdentity(c.fields, c.extra) : c.raw;
    if (std::string(c.name) == "timestamp too large") {
      // 2^63 cannot be written through the signed field above.
      IdentityFields f = c.fields;
      f.issued = 0;
      raw = SignedIdentity(f);
      raw.replace(raw.find("\"issued_at_ms\":0"), 16, "\"issued_at_ms\":9223372036854775808");
    }
    auto session = verifier.Verify(c.tool_called, R"({"q":1})", raw);
    const std::string want = std::string(c.name) == "timestamp too large"
                                 ? "invalid desktop caller identity timestamp"
                                 : c.error;
    if (want.empty()) {
      ASSERT_TRUE(session) << session.error().Text();
      EXPECT_EQ(*session, "s-1");
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().Text(), want);
    }
  }
}

TEST(IdentityVerifier, ArgumentsMustMatchTheDigest) {
  IdentityVerifier verifier(kSecret, kAudience, [] { return kNow; });
  auto refused = verifier.Verify("list_sessions", R"({"q":2})", SignedIdentity({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "desktop caller identity arguments mismatch");
}

TEST(IdentityVerifier, RefusesReplayAndSaturates) {
  std::atomic<std::int64_t> now = kNow;
  IdentityVerifier verifier(kSecret, kAudience, [&] { return now.load(); });
  ASSERT_TRUE(verifier.Verify("list_sessions", R"({"q":1})", SignedIdentity({})));
  auto replay = verifier.Verify("list_sessions", R"({"q":1})", SignedIdentity({}));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Text(), "desktop caller identity nonce was already used");

  for (int i = 2; i <= 8192; ++i) {
    ASSERT_TRUE(verifier.Verify("list_sessions", R"({"q":1})", SignedIdentity({.nonce = Nonce(i)}))) << i;
  }
  auto full = verifier.Verify("list_sessions", R"({"q":1})", SignedIdentity({.nonce = Nonce(9000)}));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "desktop caller identity replay cache is saturated");
  // Once the remembered ones are more than five minutes old they are forgotten.
  now = kNow + 300001;
  EXPECT_TRUE(verifier.Verify("list_sessions", R"({"q":1})",
                              SignedIdentity({.issued = kNow + 300001, .nonce = Nonce(9000)})));
}

std::string SignedContext(CallerContextEnvelope e, const std::string& secret = kSecret) {
  e.signature = HmacSha256Hex(secret, CallerContextSigningInput(e));
  std::string optional;
  if (!e.permission_mode.empty()) optional += fmt::format(R"(,"permission_mode":"{}")", e.permission_mode);
  if (!e.assistant_message_id.empty()) {
    optional += fmt::format(R"(,"assistant_message_id":"{}")", e.assistant_message_id);
  }
  return fmt::format(
      R"({{"version":{},"session_id":"{}","tool_name":"{}","arguments_sha256":"{}","audience":"{}","origin_kind":"{}","im_channel":"{}","source_turn_id":"{}","issued_at_ms":{},"nonce":"{}","signature":"{}"{}}})",
      e.version, e.session_id, e.tool_name, e.arguments_sha256, e.audience, e.origin_kind, e.im_channel,
      e.source_turn_id, e.issued_at_ms, e.nonce, e.signature, optional);
}

CallerContextEnvelope Context(const std::string& session = "s-1") {
  return {.version = 1, .session_id = session, .tool_name = "list_sessions",
          .arguments_sha256 = *ArgumentsSHA256(R"({"q":1})"), .audience = kAudience, .origin_kind = "desktop_local",
          .issued_at_ms = static_cast<std::uint64_t>(kNow), .nonce = Nonce(7)};
}

TEST(CallFlow, StoresWhatWasVerified) {
  const auto meta = [](const std::string& identity, const std::string& context) {
    std::string m = "{";
    if (!identity.empty()) m += R"("zolt/desktopCallerIdentityV1":)" + identity;
    if (!context.empty()) m += std::string(identity.empty() ? "" : ",") + R"("zolt/desktopCallerContextV1":)" + context;
    return m + "}";
  };
  CallerContextEnvelope channel = Context();
  channel.im_channel = "slack";
  CallerContextEnvelope im = Context();
  im.origin_kind = "im";
  im.im_channel = "-x";
  CallerContextEnvelope with_mode = Context();
  with_mode.permission_mode = "auto";
  with_mode.assistant_message_id = Nonce(3);
  const struct {
    const char* name;
    std::string profile;
    std::string meta;
    std::string error;  // Empty: verified.
  } cases[] = {
      {"none", "chart-generation", "", ""},
      {"chart profile", "chart-generation", meta(SignedIdentity({}), ""),
       "desktop caller metadata is not accepted by this MCP profile"},
      {"context alone", "sessions", meta("", SignedContext(Context())),
       "desktop caller context requires the caller identity envelope"},
      {"both", "sessions", meta(SignedIdentity({}), SignedContext(with_mode)), ""},
      {"session mismatch", "sessions", meta(SignedIdentity({}), SignedContext(Context("s-2"))),
       "desktop caller context session mismatch"},
      {"channel on local", "sessions", meta(SignedIdentity({}), SignedContext(channel)),
       "desktop caller context channel is invalid for this origin"},
      {"bad channel", "sessions", meta(SignedIdentity({}), SignedContext(im)),
       "desktop caller context IM channel is invalid"},
      {"null meta", "chart-generation", "null", "invalid _meta: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityVerifier identity(kSecret, kAudience, [] { return kNow; });
    ContextVerifier context(kSecret, kAudience, [] { return kNow; });
    auto call = ContextWithVerifiedCallerIdentity(ctx::Context::Background(), c.profile, "list_sessions",
                                                  R"({"q":1})", c.meta, &identity, &context);
    if (!c.error.empty()) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(call) << call.error().Text();
    if (c.meta.empty()) {
      EXPECT_FALSE(VerifiedCallerSessionID(*call));
      continue;
    }
    EXPECT_EQ(VerifiedCallerSessionID(*call), "s-1");
    const auto facts = VerifiedCallerContextOf(*call);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->permission_mode, "auto");
    EXPECT_EQ(facts->assistant_message_id, Nonce(3));
  }
}

TEST(FieldChecks, OriginsModesAndTurns) {
  EXPECT_EQ(ValidateCallerOrigin(" im", "x").error().Text(), "desktop caller context origin is not canonical");
  EXPECT_EQ(ValidateCallerOrigin("", "").error().Text(), "desktop caller context origin is unsupported");
  EXPECT_TRUE(ValidateCallerOrigin("im", "lark_2"));
  EXPECT_TRUE(ValidateCallerOrigin("unknown_or_remote", ""));
  EXPECT_TRUE(ValidatePermissionMode(""));
  EXPECT_FALSE(ValidatePermissionMode("Auto"));
  EXPECT_FALSE(ValidateSourceTurnID(" t"));
  EXPECT_FALSE(ValidateSourceTurnID("a\x7f"));
  EXPECT_FALSE(ValidateSourceTurnID(std::string(257, 'a')));
  EXPECT_TRUE(ValidateSourceTurnID(std::string(256, 'a')));
}

}  // namespace
}  // namespace zolt::sessionmcp::envelope
