// The graph index as the page reaches it: each member called through the
// binding registry over a real file.

#include "backend/modules/session/graphindex/graph_index_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bindings/page_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::session::graphindex {
namespace {

using nlohmann::json;
using testsupport::TempHome;

using shell::bindings::PageAnswer;
using Page = shell::bindings::BoundPage<GraphIndexAPI>;

TEST(GraphIndexAPIPage, AppendRecordsAndClearThroughTheRegistry) {
  TempHome home;
  GraphIndexAPI api(FileGraphIndexStore::Open(home.agent_home()));
  Page page(api);
  const json node = {{"id", "n1"}, {"kind", "node"}, {"label", "x"}, {"node_kind", "session"},
                     {"schema_version", 1}, {"tool", "dropped"}, {"updated_at", 5}};
  const json stored = {{"id", "n1"}, {"kind", "node"}, {"label", "x"}, {"node_kind", "session"},
                       {"schema_version", 4}, {"updated_at", 5}};
  const json edge_without_ends = {{"id", "e1"}, {"kind", "edge"}, {"edge_kind", "calls"}, {"schema_version", 1}};

  const struct {
    const char* name;
    std::string method;
    json args;
    PageAnswer answer;
  } steps[] = {
      {"empty at first", "Records", json::array(), {"[]", ""}},
      {"version 0 refused", "Append", json::array({0, json::array({node})}),
       {"null", "[graph_index] schema version must be positive, got 0"}},
      {"append", "Append", json::array({4, json::array({node, edge_without_ends})}), {"null", ""}},
      {"records", "Records", json::array(), {json::array({stored}).dump(), ""}},
      {"schema version", "SchemaVersion", json::array(), {"4", ""}},
      {"clear", "Clear", json::array(), {"null", ""}},
      {"empty again", "Records", json::array(), {"[]", ""}},
      {"no schema version", "SchemaVersion", json::array(), {"0", ""}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(page.Call(step.method, step.args), step.answer);
  }
}

}  // namespace
}  // namespace zolt::session::graphindex
