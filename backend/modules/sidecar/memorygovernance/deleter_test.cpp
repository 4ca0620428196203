// The delete-all call against the engine stand-in run by the real
// supervisor: its own receipt route, and scripted replies for the answers a
// real engine gives when it cannot or will not delete.

#include "backend/modules/sidecar/memorygovernance/deleter.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/oneshot/oneshot_testing.h"

namespace zolt::sidecar::memorygovernance {
namespace {

using nlohmann::json;

class MemoryDelete : public oneshot::testing::SharedEngineTest {
 protected:
  MemoryDeleter delete_all_ = KernelMemoryDeleter(supervisor());
};

TEST_F(MemoryDelete, TheEnginesReceiptForOurIDConfirmsTheDeletion) {
  const DeleteOutcome outcome = delete_all_(ctx::Context::Background(), "op-1");
  EXPECT_EQ(outcome.status, "deleted");
  EXPECT_EQ(outcome.detail, "");
  const json receipt = json::parse(outcome.receipt);
  EXPECT_EQ(receipt["schema"], "zolt.memory.deletion_receipt.v1");
  EXPECT_EQ(receipt["operationId"], "op-1");
  EXPECT_TRUE(receipt.contains("records")) << "the receipt is passed on whole";
  const auto calls = Calls("/api/memory/delete-all");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], R"({"operationId":"op-1"})");

  // An empty id is sent as such and can never be confirmed.
  const DeleteOutcome blank = delete_all_(ctx::Context::Background(), "");
  EXPECT_EQ(blank.status, "unknown");
  EXPECT_EQ(blank.receipt, "");
  EXPECT_EQ(Calls("/api/memory/delete-all").back()["body"], R"({"operationId":""})");
}

TEST_F(MemoryDelete, WithoutTheFeatureNothingIsSent) {
  SetFeatures({"memory_cloud_cache_v1"});
  const DeleteOutcome outcome = delete_all_(ctx::Context::Background(), "op-1");
  EXPECT_EQ(outcome.status, "unsupported");
  EXPECT_EQ(outcome.detail, "");
  EXPECT_EQ(Calls("/api/health").size(), 1u);
  EXPECT_TRUE(Calls("/api/memory/delete-all").empty());
}

TEST_F(MemoryDelete, AnswersShortOfAReceiptAreClassified) {
  const json other_receipt = {
      {"ok", true},
      {"receipt", {{"schema", "zolt.memory.deletion_receipt.v1"}, {"status", "deleted"}, {"operationId", "op-2"}}}};
  const struct {
    const char* name;
    json replies;
    std::string status;
    std::string detail;
    std::size_t sent;  // Delete requests.
  } cases[] = {
      {"receipt for another id", {{{"body", other_receipt.dump()}}}, "unknown",
       "POST /api/memory/delete-all -> HTTP 200 ", 1},
      {"not ok", {{{"body", R"({"ok":false,"error":"busy"})"}}}, "failed",
       "POST /api/memory/delete-all -> HTTP 200 busy", 1},
      {"memory disabled, unstructured", {{{"status", 503}, {"body", R"({"error":"memory_disabled"})"}}},
       "memory_disabled", "", 1},
      {"memory disabled, structured",
       {{{"status", 409}, {"body", R"({"code":"memory.disabled","message":"off","retryable":false})"}}},
       "memory_disabled", "", 1},
      {"no such route", {{{"status", 404}, {"body", "nope"}}}, "unsupported", "", 1},
      {"not implemented", {{{"status", 501}, {"body", R"({"error":"later"})"}}}, "unsupported", "", 1},
      {"bad gateway", {{{"status", 502}, {"body", R"({"error":"upstream"})"}}}, "unknown",
       "POST /api/memory/delete-all -> HTTP 502 upstream", 1},
      {"bad request", {{{"status", 400}, {"body", R"({"error":"bad id"})"}}}, "failed",
       "POST /api/memory/delete-all -> HTTP 400 bad id", 1},
      // The retry's refusal carries no detail of its own.
      {"first dropped, then refused", {{{"drop", true}}, {{"status", 404}, {"body", "{}"}}}, "unknown", "", 2},
      {"first dropped, then failed", {{{"drop", true}}, {{"status", 400}, {"body", R"({"error":"bad id"})"}}},
       "unknown", "POST /api/memory/delete-all -> HTTP 400 bad id", 2},
      {"both dropped", {{{"drop", true}}}, "unknown", "POST /api/memory/delete-all failed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(json::array({{{"method", "POST"}, {"path", "/api/memory/delete-all"}, {"replies", c.replies}}}));
    Mark();
    const DeleteOutcome outcome = delete_all_(ctx::Context::Background(), "op-1");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(outcome.receipt, "");
    const auto calls = Calls("/api/memory/delete-all");
    EXPECT_EQ(calls.size(), c.sent);
    for (const auto& call : calls) EXPECT_EQ(call["body"], R"({"operationId":"op-1"})");
  }

  // A retry that brings the receipt is believed.
  const std::string receipt =
      R"({ "schema": "zolt.memory.deletion_receipt.v1", "status": "deleted", "operationId": "op-1", "x": 1.50 })";
  Script(json::array({{{"method", "POST"},
                       {"path", "/api/memory/delete-all"},
                       {"replies", {{{"drop", true}}, {{"body", R"({"ok":true,"receipt":)" + receipt + "}"}}}}}}));
  const DeleteOutcome retried = delete_all_(ctx::Context::Background(), "op-1");
  EXPECT_EQ(retried.status, "deleted");
  EXPECT_EQ(retried.receipt, receipt) << "the receipt is passed on as the engine wrote it";
}

TEST(MemoryDeleteTarget, AnEndpointOffThisComputerFailsUnasked) {
  testsupport::TempHome home;
  auto supervisor = sidecar::Supervisor::New(home.agent_home());
  sidecar::testing::SetReportedEndpoint(*supervisor, "http://192.0.2.1:9700");
  const DeleteOutcome outcome = KernelMemoryDeleter(supervisor.get())(ctx::Context::Background(), "op-1");
  EXPECT_EQ(outcome.status, "failed");
  EXPECT_EQ(outcome.detail, "gateway endpoint is not on this computer");
}

}  // namespace
}  // namespace zolt::sidecar::memorygovernance
