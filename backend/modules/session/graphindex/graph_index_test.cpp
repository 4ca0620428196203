#include "backend/modules/session/graphindex/graph_index.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/state_file.h"
#include "backend/modules/session/graphindex/graph_index_api.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sys/file_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::session::graphindex {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

fs::path IndexPath(const TempHome& home) { return home.agent_home() / "desktop" / kGraphIndexFileName; }

GraphIndexRecord Node(std::string id, std::string node_kind = "session") {
  return {.kind = "node", .id = std::move(id), .schema_version = 1, .node_kind = std::move(node_kind)};
}

GraphIndexRecord Edge(std::string id) {
  return {.kind = "edge", .id = std::move(id), .schema_version = 1, .edge_kind = "calls", .from = "a", .to = "b"};
}

std::vector<std::string> Ids(const std::vector<GraphIndexRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.kind + ":" + r.id);
  return ids;
}

std::vector<GraphIndexRecord> Nodes(int first, int count, const std::string& source = "") {
  std::vector<GraphIndexRecord> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i) {
    GraphIndexRecord r = Node("n" + std::to_string(i));
    r.source = source;
    out.push_back(std::move(r));
  }
  return out;
}

TEST(NormalizeGraphRecord, KeepsOnlyWellShapedRecords) {
  GraphIndexRecord node_with_edge_fields = Node("n1");
  node_with_edge_fields.from = "x";
  node_with_edge_fields.tool = "t";
  GraphIndexRecord node_kept_clean = Node("n1");
  GraphIndexRecord edge_with_label = Edge("e1");
  edge_with_label.label = "hello";
  edge_with_label.surface = "chat";
  GraphIndexRecord long_label = Node("n2");
  long_label.label = std::string(240, 'a') + "\xC3\xA9";
  GraphIndexRecord cut_label = Node("n2");
  cut_label.label = std::string(200, 'a');
  GraphIndexRecord accents = Node("n3");
  for (int i = 0; i < 250; ++i) accents.label += "\xC3\xA9";
  GraphIndexRecord accents_cut = Node("n3");
  for (int i = 0; i < 200; ++i) accents_cut.label += "\xC3\xA9";
  GraphIndexRecord edge_without_to = Edge("e2");
  edge_without_to.to.clear();
  GraphIndexRecord capital_kind = Node("n4");
  capital_kind.kind = "Node";
  GraphIndexRecord version_zero = Node("n5");
  version_zero.schema_version = 0;

  const struct {
    const char* name;
    GraphIndexRecord in;
    std::optional<GraphIndexRecord> out;
  } cases[] = {
      {"node loses edge fields", node_with_edge_fields, node_kept_clean},
      {"edge loses node fields", edge_with_label, Edge("e1")},
      {"label cut to 200", long_label, cut_label},
      {"label cut by characters", accents, accents_cut},
      {"edge without to", edge_without_to, std::nullopt},
      {"node without node kind", Node("n6", ""), std::nullopt},
      {"kind in capitals", capital_kind, std::nullopt},
      {"schema version 0", version_zero, std::nullopt},
      {"no id", Node(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeGraphRecord(c.in), c.out);
  }
}

TEST(FileGraphIndexStore, AppendKeepsOneRecordPerKindAndId) {
  sys::ScopedUmaskForTest umask(0);  // The modes must not come from the umask.
  TempHome home;
  auto index = FileGraphIndexStore::Open(home.agent_home());
  GraphIndexRecord bad = Edge("e9");
  bad.from.clear();
  ASSERT_TRUE(index->Append(2, {Node("a"), Edge("a"), Node("b"), bad}).has_value());
  GraphIndexRecord renamed = Node("a");
  renamed.label = "second";
  GraphIndexRecord renamed_again = Node("a");
  renamed_again.label = "third";
  ASSERT_TRUE(index->Append(2, {Node("c"), renamed, renamed_again}).has_value());
  const auto records = index->Records();
  EXPECT_EQ(Ids(records), (std::vector<std::string>{"node:a", "edge:a", "node:b", "node:c"}));
  EXPECT_EQ(records[0].label, "third");
  EXPECT_EQ(records[0].schema_version, 2);
  EXPECT_EQ(index->SchemaVersion(), 2);

  struct stat st {};
  ASSERT_EQ(::stat(IndexPath(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ASSERT_EQ(::stat(IndexPath(home).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  const auto doc = nlohmann::json::parse(*TempHome::Read(IndexPath(home)));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["schema_version"], 2);
  EXPECT_FALSE(doc["records"][0].contains("from"));

  auto reopened = FileGraphIndexStore::Open(home.agent_home());
  EXPECT_EQ(reopened->Records(), records);
  EXPECT_EQ(reopened->SchemaVersion(), 2);
}

TEST(FileGraphIndexStore, AppendRefusesAVersionThatIsNotPositive) {
  TempHome home;
  auto index = FileGraphIndexStore::Open(home.agent_home());
  ASSERT_TRUE(index->Append(1, {Node("a")}).has_value());
  const auto appended = index->Append(0, {Node("b")});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().Text(), "[graph_index] schema version must be positive, got 0");
  EXPECT_EQ(Ids(index->Records()), std::vector<std::string>{"node:a"});
}

TEST(FileGraphIndexStore, NewSchemaVersionReplacesTheIndex) {
  TempHome home;
  auto index = FileGraphIndexStore::Open(home.agent_home());
  ASSERT_TRUE(index->Append(2, {Node("a"), Node("b")}).has_value());
  ASSERT_TRUE(index->Append(3, {Node("c")}).has_value());
  EXPECT_EQ(Ids(index->Records()), std::vector<std::string>{"node:c"});
  EXPECT_EQ(index->SchemaVersion(), 3);
}

TEST(FileGraphIndexStore, KeepsTheLastRecordsByCount) {
  TempHome home;
  auto index = FileGraphIndexStore::Open(home.agent_home());
  ASSERT_TRUE(index->Append(1, Nodes(1, 20000)).has_value());
  ASSERT_TRUE(index->Append(1, Nodes(20001, 1)).has_value());
  const auto records = index->Records();
  ASSERT_EQ(records.size(), kGraphIndexRecordLimit);
  EXPECT_EQ(records.front().id, "n2");
  EXPECT_EQ(records.back().id, "n20001");
  EXPECT_EQ(FileGraphIndexStore::Open(home.agent_home())->Records(), records);
}

class GraphIndexBudget : public applog::CapturedLogTest {};

TEST_F(GraphIndexBudget, OversizedIndexDropsItsOldestRecords) {
  TempHome home;
  auto index = FileGraphIndexStore::Open(home.agent_home());
  // About 10 MiB once indented: over the byte budget, under the count limit.
  ASSERT_TRUE(index->Append(1, Nodes(1, 12000, std::string(800, 's'))).has_value());
  const auto records = index->Records();
  ASSERT_LT(records.size(), 12000u);
  EXPECT_GT(records.size(), 8000u);
  EXPECT_EQ(records.back().id, "n12000");
  EXPECT_EQ(records.front().id, "n" + std::to_string(12000 - records.size() + 1));
  EXPECT_LE(fs::file_size(IndexPath(home)), kGraphIndexByteLimit);
  EXPECT_NE(sink_.All().find("graph index over byte budget; evicting oldest rows"), std::string::npos);
}

TEST(FileGraphIndexStore, LoadDecidesWhatHappensToTheFile) {
  const auto file_of = [](int count) {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < count; ++i) rows.push_back(Node("n" + std::to_string(i)));
    return nlohmann::json{{"version", 1}, {"schema_version", 1}, {"records", rows}}.dump();
  };
  const struct {
    const char* name;
    std::string content;
    std::size_t loaded;
    bool quarantined;
    bool writes_refused;
  } cases[] = {
      {"20,000 records", file_of(20000), 20000, false, false},
      {"20,001 records", file_of(20001), 0, true, false},
      {"not json", "{\"records\":[", 0, true, false},
      {"over the byte budget", std::string(kGraphIndexByteLimit + 1, ' '), 0, true, false},
      {"a row dropped",
       R"({"version":1,"schema_version":1,"records":[{"kind":"node","id":"a","schema_version":1,"node_kind":"s"},)"
       R"({"kind":"edge","id":"b","schema_version":1}]})",
       1, true, false},
      {"newer version", R"({"version":2,"schema_version":1,"records":[]})", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("desktop/graph_session_pool.json", c.content);
    auto index = FileGraphIndexStore::Open(home.agent_home());
    EXPECT_EQ(index->Records().size(), c.loaded);
    EXPECT_EQ(fs::exists(path.string() + ".corrupt"), c.quarantined);
    const auto appended = index->Append(1, {Node("z")});
    EXPECT_EQ(appended.has_value(), !c.writes_refused);
    if (c.writes_refused) {
      EXPECT_TRUE(errors::Is(appended.error(), fsio::ErrStateFileKept)) << appended.error().Text();
      EXPECT_EQ(*TempHome::Read(path), c.content);
      EXPECT_TRUE(index->Records().empty());
      ASSERT_TRUE(index->Clear().has_value());
      EXPECT_TRUE(index->Append(1, {Node("z")}).has_value());
    }
  }
}

TEST(FileGraphIndexStore, FailedWriteLeavesMemoryAsItWas) {
  TempHome home;
  auto index = FileGraphIndexStore::Open(home.agent_home());
  ASSERT_TRUE(index->Append(1, {Node("a")}).has_value());
  // A directory in the file's place makes the rename fail.
  fs::remove(IndexPath(home));
  fs::create_directories(IndexPath(home) / "x");
  for (const auto& attempt : {index->Append(2, {Node("b")}), index->Clear()}) {
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error().Text().rfind("[graph_index] atomic write: ", 0), 0u) << attempt.error().Text();
    EXPECT_EQ(Ids(index->Records()), std::vector<std::string>{"node:a"});
    EXPECT_EQ(index->SchemaVersion(), 1);
  }
}

TEST(FileGraphIndexStore, ClearEmptiesDiskAndMemory) {
  TempHome home;
  auto index = FileGraphIndexStore::Open(home.agent_home());
  ASSERT_TRUE(index->Append(4, {Node("a")}).has_value());
  ASSERT_TRUE(index->Clear().has_value());
  EXPECT_TRUE(index->Records().empty());
  EXPECT_EQ(index->SchemaVersion(), 0);
  auto reopened = FileGraphIndexStore::Open(home.agent_home());
  EXPECT_TRUE(reopened->Records().empty());
  EXPECT_EQ(reopened->SchemaVersion(), 0);
}

TEST(GraphIndexAPI, WithoutAFileStoreNothingIsKept) {
  GraphIndexAPI api(nullptr);
  const auto appended = api.Append(1, {Node("a")});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().Text(), "graph index store is not linked");
  EXPECT_EQ(api.Clear().error().Text(), "graph index store is not linked");
  EXPECT_TRUE(api.Records().empty());
  EXPECT_EQ(api.SchemaVersion(), 0);
}

TEST(GraphIndexAPI, PageRecordsRoundTripThroughJson) {
  const nlohmann::json page = {{"kind", "edge"}, {"id", "e1"},       {"schema_version", 3}, {"updated_at", 1700000000000},
                               {"edge_kind", "x"}, {"from", "a"},    {"to", "b"},           {"tool", "t"}};
  const auto record = page.get<GraphIndexRecord>();
  EXPECT_EQ(record.from, "a");
  EXPECT_EQ(nlohmann::json(record), page);
  TempHome home;
  GraphIndexAPI api(FileGraphIndexStore::Open(home.agent_home()));
  ASSERT_TRUE(api.Append(3, {record}).has_value());
  EXPECT_EQ(api.Records(), std::vector<GraphIndexRecord>{record});
}

}  // namespace
}  // namespace zolt::session::graphindex
