// The records of the add-on and management services through the codec: what
// they always write (null when absent), what they leave out, and the free
// JSON they pass untouched.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/contract/integration/addon_records.h"
#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/management_records.h"

namespace zolt::integration {
namespace {

using RoundTrip = std::function<Result<std::string>(std::string_view)>;

template <typename R>
RoundTrip Through() {
  return [](std::string_view text) -> Result<std::string> { return Encode(TRY(Decode<R>(text))); };
}

TEST(ManagementRecords, RoundTripWritesWhatEachRecordListsInItsOrder) {
  const struct {
    const char* name;
    RoundTrip through;
    std::string in;
    std::string out;
  } cases[] = {
      {"config value absent written as null", Through<ConfigWriteRequest>(), R"({"key":"k"})",
       R"({"key":"k","value":null})"},
      {"config value empty kept, request id left out when empty", Through<ConfigWriteRequest>(),
       R"({"request_id":"","value":"","key":""})", R"({"key":"","value":""})"},
      {"skill authors absent written as null", Through<SkillUpsertRequest>(), R"({"id":"s","keywords":[]})",
       R"({"id":"s","version":"","description":"","authors":null,"keywords":[],"capabilities":{"allow_bash":false,)"
       R"("allow_filesystem_write":false,"allow_web_fetch":false,"allow_web_search":false,"allowed_domains":null},"body":""})"},
      {"tool arguments absent written as null", Through<McpToolCallRequest>(), R"({"name":"n","tool":"t"})",
       R"({"name":"n","tool":"t","arguments":null})"},
      {"server config absent written as null", Through<McpUpsertRequest>(), R"({"name":"n"})",
       R"({"name":"n","config":null})"},
      {"settings values absent written as null", Through<ExtensionSettingsUpdateRequest>(), R"({"name":"n"})",
       R"({"name":"n","values":null})"},
      {"free JSON passes with its nulls, unknown members dropped, a present text kept", Through<McpServerDetail>(),
       R"({"raw":{"b":null,"a":[null]},"summary":{"name":"s","status":"up","extra":1},"error":""})",
       R"({"summary":{"name":"s","args":null,"transport":"","disabled":false,"status":"up"},"env":null,"tools":null,)"
       R"("resources":null,"prompts":null,"error":"","raw":{"b":null,"a":[null]}})"},
      {"both schema keys kept", Through<McpToolSpec>(), R"({"name":"t","inputSchema":{"x":null},"input_schema":1})",
       R"({"name":"t","input_schema":1,"inputSchema":{"x":null}})"},
      {"omitted-when-empty false and 0 not written", Through<McpTestResult>(),
       R"({"ok":false,"latency_ms":5,"error":""})", R"({"ok":false,"latency_ms":5,"error":""})"},
      {"load problems left out when empty", Through<SkillSummary>(), R"({"id":"s","load_problems":[]})",
       R"({"id":"s","version":"","description":"","authors":null,"keywords":null,"capabilities":{"allow_bash":false,)"
       R"("allow_filesystem_write":false,"allow_web_fetch":false,"allow_web_search":false,"allowed_domains":null},)"
       R"("lifecycle_status":""})"},
      {"router patch keeps only what it holds", Through<RouterSettingsPatchRequest>(),
       R"({"defaultTier":"","enabled":false,"tiers":{}})", R"({"enabled":false,"defaultTier":""})"},
      {"dispatch keeps an empty tool list out, the category when given", Through<DispatchTaskRequest>(),
       R"({"goal":"g","allowed_tools":[],"category":"c","target_cell":"x"})",
       R"({"target_cell":"x","goal":"g","category":"c"})"},
      {"nullable members of a swarm view written as null", Through<BacklogTaskView>(), R"({"goal_preview":"g"})",
       R"({"goal_preview":"g","category":"","asset_id":null,"biasing_gene":null,"is_peer_task":false})"},
      {"purge report in the engine's keys", Through<ImPurgeReport>(), R"({"instanceId":"i","dryRun":true})",
       R"({"channel":"","instanceId":"i","mode":"","dryRun":true,"sessionsDeleted":0,"sessionsSkippedActive":null,)"
       R"("indexEntriesCleared":0,"contactsRemoved":0,"purgedContacts":false,"trashedFiles":null})"},
      {"consent lock values any JSON weight kept", Through<ManagedConsentLockValues>(),
       R"({"federated_fitness_weight":0.5,"accept_tasks":false,"federate_with":[]})",
       R"({"accept_tasks":false,"federated_fitness_weight":0.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> out = c.through(c.in);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, c.out);
  }
}

TEST(ManagementRecords, AbsentListsFillEmptyButFreeJSONAndOmittedListsStay) {
  auto detail = Decode<McpServerDetail>(R"({"summary":{"name":"s"},"raw":{"l":null}})");
  ASSERT_TRUE(detail.has_value());
  FillAbsentLists(*detail);
  EXPECT_EQ(Encode(*detail),
            R"({"summary":{"name":"s","args":[],"transport":"","disabled":false,"status":""},"env":null,"tools":[],)"
            R"("resources":[],"prompts":[],"raw":{"l":null}})");
  auto reload = Decode<McpReloadResponse>(R"({"ok":true,"pending":null})");
  ASSERT_TRUE(reload.has_value());
  FillAbsentLists(*reload);
  EXPECT_EQ(Encode(*reload), R"({"ok":true})") << "a list omitted when empty stays out";
}

TEST(ManagementRecords, AMemberOfTheWrongKindRefusesTheRecord) {
  const struct {
    const char* name;
    RoundTrip through;
    std::string in;
  } cases[] = {
      {"text for a boolean", Through<ExtensionToggleRequest>(), R"({"name":"n","enabled":"yes"})"},
      {"list for an object", Through<McpToolCallRequest>(), R"({"name":"n","tool":"t","arguments":[]})"},
      {"number for a text", Through<SkillDetailRequest>(), R"({"id":5})"},
      {"text for an integer", Through<ImProactiveRecordsRequest>(), R"({"limit":"5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.through(c.in).has_value());
  }
}

}  // namespace
}  // namespace zolt::integration
