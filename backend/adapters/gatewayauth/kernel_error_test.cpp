// Parsing the engine's error bodies: the standard shape, the same nested under
// `error`, and the legacy fallback with the status rule for retryability.

#include "backend/adapters/gatewayauth/kernel_error.h"

#include <gtest/gtest.h>

namespace zolt::gatewayauth {
namespace {

using nlohmann::json;

TEST(ParseKernelError, EachBodyShapeGivesTheEnginesFieldsOrTheLegacyFallback) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string code;
    std::string message;
    bool retryable;
    std::optional<json> details;
  } cases[] = {
      {"standard shape with details", 409,
       R"({"code":"conflict","message":"busy","retryable":true,"details":{"id":7}})", "conflict", "busy", true,
       json{{"id", 7}}},
      {"standard shape keeps the code as sent", 400, R"({"code":" bad_input ","message":"","retryable":false})",
       " bad_input ", "", false, std::nullopt},
      {"standard shape drops details that are no object", 500,
       R"({"code":"x","message":"m","retryable":false,"details":[1,2]})", "x", "m", false, std::nullopt},
      {"status rule does not override the engine's verdict", 503,
       R"({"code":"down","message":"later","retryable":false})", "down", "later", false, std::nullopt},
      {"nested under error", 404,
       R"({"error":{"code":"session_not_found","message":"no such session","retryable":false,"details":{"a":"b"}}})",
       "session_not_found", "no such session", false, json{{"a", "b"}}},
      {"top level wins over nested", 400,
       R"({"code":"outer","message":"o","retryable":false,"error":{"code":"inner","message":"i","retryable":true}})",
       "outer", "o", false, std::nullopt},
      {"legacy text error", 500, R"({"error":"boom"})", "legacy", "boom", true, json{{"error", "boom"}}},
      {"legacy message when error is blank", 502, R"({"error":"  ","message":"gateway down"})", "legacy",
       "gateway down", true, json{{"error", "  "}, {"message", "gateway down"}}},
      {"legacy message is taken as sent", 400, R"({"message":" spaced "})", "legacy", " spaced ", false,
       json{{"message", " spaced "}}},
      {"retryable as a text fails the standard shape", 400, R"({"code":"x","message":"why","retryable":"true"})",
       "legacy", "why", false, json{{"code", "x"}, {"message", "why"}, {"retryable", "true"}}},
      {"blank code fails the standard shape", 400, R"({"code":"   ","message":"why","retryable":true})", "legacy",
       "why", false, json{{"code", "   "}, {"message", "why"}, {"retryable", true}}},
      {"missing retryable fails the standard shape", 500, R"({"code":"x","message":"m"})", "legacy", "m", true,
       json{{"code", "x"}, {"message", "m"}}},
      {"numeric code fails the standard shape", 400, R"({"code":5,"message":"m","retryable":true})", "legacy", "m",
       false, json{{"code", 5}, {"message", "m"}, {"retryable", true}}},
      {"nested shape that fails falls to legacy", 500, R"({"error":{"code":"x","message":"m"}})", "legacy",
       "HTTP 500", true, json{{"error", {{"code", "x"}, {"message", "m"}}}}},
      {"other members", 418, R"({"status":"teapot"})", "legacy", "HTTP 418", false, json{{"status", "teapot"}}},
      {"empty body 503", 503, "", "legacy", "HTTP 503", true, std::nullopt},
      {"empty body 501", 501, "", "legacy", "HTTP 501", false, std::nullopt},
      {"empty body 429", 429, "", "legacy", "HTTP 429", true, std::nullopt},
      {"empty body 404", 404, "", "legacy", "HTTP 404", false, std::nullopt},
      {"not JSON", 500, "<html>oops</html>", "legacy", "HTTP 500", true, std::nullopt},
      {"JSON but no object", 502, R"(["error"])", "legacy", "HTTP 502", true, std::nullopt},
      {"trailing bytes after the object", 500, R"({"error":"boom"} tail)", "legacy", "HTTP 500", true, std::nullopt},
      {"cut short", 500, R"({"error":"bo)", "legacy", "HTTP 500", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelError parsed = ParseKernelError(c.status, c.body);
    EXPECT_EQ(parsed.status_code, c.status);
    EXPECT_EQ(parsed.code, c.code);
    EXPECT_EQ(parsed.message, c.message);
    EXPECT_EQ(parsed.retryable, c.retryable);
    EXPECT_EQ(parsed.details, c.details);
  }
}

TEST(ParseKernelError, TextNamesCodeStatusAndMessage) {
  EXPECT_EQ(ParseKernelError(503, "").Text(), "kernel legacy (HTTP 503): HTTP 503");
  EXPECT_EQ(ParseKernelError(409, R"({"code":"conflict","message":"","retryable":true})").Text(),
            "kernel conflict (HTTP 409): ");
}

}  // namespace
}  // namespace zolt::gatewayauth
