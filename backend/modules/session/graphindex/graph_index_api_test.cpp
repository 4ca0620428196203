// The graph index as the page reaches it: each member called through the
// binding registry over a real file.

#include "backend/modules/session/graphindex/graph_index_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bindings/bindings.h"
#include "shell/bindings/describe.h"
#include "testsupport/temp_home.h"

namespace zolt::session::graphindex {
namespace {

using nlohmann::json;
using testsupport::TempHome;

struct PageAnswer {
  std::string result;
  std::string error;
  bool operator==(const PageAnswer&) const = default;
};

class Page {
 public:
  explicit Page(GraphIndexAPI& api) : bindings_(logger_, {shell::bindings::Bind(&api)}, {}) {}

  PageAnswer Call(const std::string& method, const json& args = json::array()) {
    auto bound = bindings_.db().GetMethod("bindings.GraphIndexAPI." + method);
    if (bound == nullptr) return {"", "not registered: " + method};
    const std::vector<json> raw(args.begin(), args.end());
    Result<shell::bindings::DecodedArgs> parsed = bound->ParseArgs(raw);
    if (!parsed) return {"", "arguments refused: " + parsed.error().Text()};
    const shell::bindings::CallOutcome outcome = bound->Call(*parsed);
    return {outcome.value ? outcome.value->dump() : "null", outcome.error ? outcome.error->Text() : ""};
  }

 private:
  shell::shelllog::DefaultOutput output_;
  shell::shelllog::Logger logger_{output_};
  shell::bindings::Bindings bindings_;
};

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
