#include "backend/modules/sidecar/kit/normalize.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::kit {
namespace {

TEST(NormalizeError, EveryCauseAndStatusGivesItsRecord) {
  const Error canceled_twice = errors::Wrap(errors::Wrap(ctx::ErrCanceled, "relay"), "session call");
  const struct {
    const char* name;
    std::optional<Error> cause;
    int status;
    std::string body;
    std::string text;  // The record's JSON text.
  } cases[] = {
      {"cancel wrapped twice", canceled_twice, 0, "", R"({"code":"canceled","message":"operation canceled","retryable":false})"},
      {"deadline", errors::Wrap(ctx::ErrDeadlineExceeded, "x"), 0, "",
       R"({"code":"deadline_exceeded","message":"operation timed out","retryable":true})"},
      {"other failure, body ignored", Error("dial tcp: refused"), 500, R"({"code":"x"})",
       R"({"code":"unavailable","message":"dial tcp: refused","retryable":true})"},
      {"400", std::nullopt, 400, "", R"({"code":"invalid_argument","message":"HTTP 400","retryable":false,"status":400})"},
      {"401", std::nullopt, 401, "", R"({"code":"permission_denied","message":"HTTP 401","retryable":false,"status":401})"},
      {"402", std::nullopt, 402, "", R"({"code":"invalid_argument","message":"HTTP 402","retryable":false,"status":402})"},
      {"403", std::nullopt, 403, "", R"({"code":"permission_denied","message":"HTTP 403","retryable":false,"status":403})"},
      {"404", std::nullopt, 404, "", R"({"code":"not_found","message":"HTTP 404","retryable":false,"status":404})"},
      {"405", std::nullopt, 405, "", R"({"code":"unsupported","message":"HTTP 405","retryable":false,"status":405})"},
      {"408", std::nullopt, 408, "", R"({"code":"unavailable","message":"HTTP 408","retryable":true,"status":408})"},
      {"409", std::nullopt, 409, "", R"({"code":"conflict","message":"HTTP 409","retryable":false,"status":409})"},
      {"410", std::nullopt, 410, "", R"({"code":"not_found","message":"HTTP 410","retryable":false,"status":410})"},
      {"413", std::nullopt, 413, "", R"({"code":"invalid_argument","message":"HTTP 413","retryable":false,"status":413})"},
      {"418", std::nullopt, 418, "", R"({"code":"invalid_argument","message":"HTTP 418","retryable":false,"status":418})"},
      {"422", std::nullopt, 422, "", R"({"code":"invalid_argument","message":"HTTP 422","retryable":false,"status":422})"},
      {"429", std::nullopt, 429, "", R"({"code":"unavailable","message":"HTTP 429","retryable":true,"status":429})"},
      {"500", std::nullopt, 500, "", R"({"code":"internal","message":"HTTP 500","retryable":true,"status":500})"},
      {"501", std::nullopt, 501, "", R"({"code":"unsupported","message":"HTTP 501","retryable":false,"status":501})"},
      {"502 with a body that is not JSON", std::nullopt, 502, "<html>bad gateway</html>",
       R"({"code":"internal","message":"HTTP 502","retryable":true,"status":502})"},
      {"503", std::nullopt, 503, "", R"({"code":"unavailable","message":"HTTP 503","retryable":true,"status":503})"},
      {"504", std::nullopt, 504, "", R"({"code":"deadline_exceeded","message":"HTTP 504","retryable":true,"status":504})"},
      {"599", std::nullopt, 599, "", R"({"code":"internal","message":"HTTP 599","retryable":true,"status":599})"},
      {"404 with a kernel error object", std::nullopt, 404,
       R"({"error":{"code":"session_missing","message":"no such session","retryable":false}})",
       R"({"code":"not_found","message":"no such session","retryable":false,"status":404,"kernel_code":"session_missing",)"
       R"("details":{"error":{"code":"session_missing","message":"no such session","retryable":false}}})"},
      {"409 nested kernel error with its details and retry verdict", std::nullopt, 409,
       R"({"error":{"code":" epoch ","message":"stale","retryable":true,"details":{"epoch":3}}})",
       R"({"code":"conflict","message":"stale","retryable":true,"status":409,"kernel_code":" epoch ","details":{"epoch":3}})"},
      {"top-level details replace the kernel's", std::nullopt, 409,
       R"({"error":{"code":"c","details":{"inner":1}},"details":{"outer":2}})",
       R"({"code":"conflict","message":"HTTP 409","retryable":false,"status":409,"kernel_code":"c","details":{"outer":2}})"},
      {"500 whose kernel says not retryable", std::nullopt, 500, R"({"code":"boom","message":"  ","retryable":false})",
       R"({"code":"internal","message":"HTTP 500","retryable":false,"status":500,"kernel_code":"boom",)"
       R"("details":{"code":"boom","message":"  ","retryable":false}})"},
      {"numeric code: no kernel code, message still taken", std::nullopt, 400, R"({"code":7,"message":"bad field"})",
       R"({"code":"invalid_argument","message":"bad field","retryable":false,"status":400,"details":{"code":7,"message":"bad field"}})"},
      {"error text before message", std::nullopt, 400, R"({"message":"second","error":"first"})",
       R"({"code":"invalid_argument","message":"first","retryable":false,"status":400,"details":{"message":"second","error":"first"}})"},
      {"blank message kept out, body becomes details", std::nullopt, 400, R"({"message":"   "})",
       R"({"code":"invalid_argument","message":"HTTP 400","retryable":false,"status":400,"details":{"message":"   "}})"},
      {"retryable as a text is not taken", std::nullopt, 409, R"({"code":"c","retryable":"true"})",
       R"({"code":"conflict","message":"HTTP 409","retryable":false,"status":409,"kernel_code":"c","details":{"code":"c","retryable":"true"}})"},
      {"a JSON list is no error body", std::nullopt, 404, R"(["x"])",
       R"({"code":"not_found","message":"HTTP 404","retryable":false,"status":404})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeError(c.cause, c.status, c.body).Text(), c.text);
  }
}

TEST(IntegrationFailure, KeepsOwnErrorsAndAddsTheRequestIDAndEpochs) {
  integration::IntegrationError own;
  own.code = "unavailable";
  own.message = "session integration service is not wired";
  own.retryable = true;
  integration::IntegrationError own_with_id = own;
  own_with_id.request_id = "theirs";
  const struct {
    const char* name;
    std::optional<Error> cause;
    int status;
    std::string body;
    std::string request_id;
    std::string text;
  } cases[] = {
      {"request body over the relay bound", errors::Wrap(relay::ErrRelayRequestBodyTooLarge, "send"), 0, "", " r1 ",
       R"({"code":"invalid_argument","message":"integration request body exceeds the relay bound","retryable":false,"request_id":"r1"})"},
      {"own error gets the trimmed id", integration::MakeIntegrationError(own), 0, "", " r1 ",
       R"({"code":"unavailable","message":"session integration service is not wired","retryable":true,"request_id":"r1"})"},
      {"own error keeps its id", errors::Wrap(integration::MakeIntegrationError(own_with_id), "x"), 0, "", "r1",
       R"({"code":"unavailable","message":"session integration service is not wired","retryable":true,"request_id":"theirs"})"},
      {"relay absent", ErrRelayNotConfigured, 0, "", "r2",
       R"({"code":"unavailable","message":"integration relay is not configured","retryable":true,"request_id":"r2"})"},
      {"409 with top-level code and currentEpoch", std::nullopt, 409, R"({"code":"epoch_stale","currentEpoch":7})", "r3",
       R"({"code":"conflict","message":"HTTP 409","retryable":false,"request_id":"r3","status":409,"kernel_code":"epoch_stale",)"
       R"("details":{"code":"epoch_stale","currentEpoch":7}})"},
      {"epochs join the engine's own details", std::nullopt, 409,
       R"({"error":{"code":"c","details":{"a":1}},"currentEpoch":7,"current_epoch":8})", "",
       R"({"code":"conflict","message":"HTTP 409","retryable":false,"status":409,"kernel_code":"c",)"
       R"("details":{"a":1,"currentEpoch":7,"current_epoch":8}})"},
      {"top-level code kept when the error object had none", std::nullopt, 400,
       R"({"error":{"message":"m"},"code":"outer","details":{"d":true}})", "",
       R"({"code":"invalid_argument","message":"HTTP 400","retryable":false,"status":400,"kernel_code":"outer","details":{"d":true}})"},
      {"epoch given as a text is not copied", std::nullopt, 409, R"({"details":{"x":1},"currentEpoch":"7"})", "",
       R"({"code":"conflict","message":"HTTP 409","retryable":false,"status":409,"details":{"x":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error failure = IntegrationFailure(c.cause, c.status, c.body, c.request_id);
    ASSERT_NE(errors::As<integration::IntegrationError>(failure), nullptr);
    EXPECT_EQ(failure.Text(), c.text);
  }
}

}  // namespace
}  // namespace zolt::sidecar::kit
