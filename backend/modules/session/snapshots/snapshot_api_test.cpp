// The snapshot set as the page reaches it: each member called through the
// binding registry over a real file.

#include "backend/modules/session/snapshots/snapshot_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bindings/page_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::session::snapshots {
namespace {

using nlohmann::json;
using testsupport::TempHome;

using shell::bindings::PageAnswer;
using Page = shell::bindings::BoundPage<SessionStateSnapshotAPI>;

TEST(SessionStateSnapshotAPIPage, ReplaceLoadAndClearThroughTheRegistry) {
  TempHome home;
  SessionStateSnapshotAPI api(FileSnapshotStore::Open(home.agent_home()));
  Page page(api);
  const json set = {{"conversation_index", {{"c1", "s1"}}},
                    {"enabled", false},
                    {"sessions", {{"s1", {{"history", json::array({{{"turn_id", "t0"}}})}, {"latest", {{"turn_id", "t1"}}}}}}}};
  const json with_body = {{"sessions", {{"s1", {{"latest", {{"turn_id", "t2"}, {"messages", {"hello"}}}}}}}}};

  const struct {
    const char* name;
    std::string method;
    json args;
    PageAnswer answer;
  } steps[] = {
      {"empty at first", "Load", json::array(),
       {R"({"conversation_index":{},"enabled":true,"sessions":{}})", ""}},
      {"replace", "Replace", json::array({set}), {"null", ""}},
      {"load", "Load", json::array(), {set.dump(), ""}},
      {"message text refused", "Replace", json::array({with_body}),
       {"null", R"([session_state_snapshot] latest for "s1": forbidden body key "messages")"}},
      {"unchanged", "Load", json::array(), {set.dump(), ""}},
      {"clear", "ClearAll", json::array(), {"null", ""}},
      {"enabled and empty", "Load", json::array(),
       {R"({"conversation_index":{},"enabled":true,"sessions":{}})", ""}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(page.Call(step.method, step.args), step.answer);
  }
}

}  // namespace
}  // namespace zolt::session::snapshots
