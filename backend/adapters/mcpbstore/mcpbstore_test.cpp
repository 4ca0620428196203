#include "backend/adapters/mcpbstore/mcpbstore.h"

#include <signal.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adapters/mirrorlane/store_lanes_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::mcpbstore {
namespace {

namespace fs = std::filesystem;
using mirrorlane::testing::ReadBytes;
using mirrorlane::testing::StoreLanes;
using mirrorlane::testing::ZipBytes;
using mirrorlane::testing::ZipEntry;

constexpr std::string_view kCap = "pdf-mcp";

std::vector<ZipEntry> BundleEntries(const std::string& version, const std::string& note = "") {
  const nlohmann::ordered_json manifest = {
      {"manifest_version", "0.3"},
      {"name", kCap},
      {"version", version},
      {"server",
       {{"type", "node"}, {"entry_point", "dist/index.js"}, {"mcp_config", {{"command", "node"}, {"args", {"dist/index.js"}}}}}},
      {"compatibility", {{"runtimes", {{"node", ">=18"}}}}}};
  return {{"manifest.json", manifest.dump()}, {"dist/index.js", "// server " + version + note + "\n"}};
}

Timeouts ShortTimeouts() { return {std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120)}; }

std::unique_ptr<Store> OpenStore(const fs::path& root, const std::map<std::string, std::string>& origins) {
  zolt::Result<std::unique_ptr<Store>> store = New(root.string(), origins, nullptr, ShortTimeouts());
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  return std::move(*store);
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path().filename().string());
  return out;
}

Request Req(const std::string& version, const std::string& file) {
  return {.Capability = std::string(kCap), .Version = version, .File = file};
}

class McpbStore : public ::testing::Test {
 protected:
  void SetUp() override { lanes_ = std::make_unique<StoreLanes>(home_.root()); }
  void PublishBundle(const std::string& version, const std::string& file, const std::string& note = "") {
    lanes_->Publish(fmt::format("mcpb/{}/{}", kCap, version), file, ZipBytes(BundleEntries(version, note)));
  }
  std::unique_ptr<Store> Open() { return OpenStore(root_, lanes_->Origins()); }
  nlohmann::json Pointer() const { return nlohmann::json::parse(ReadBytes(root_ / kCap / "active.json")); }

  testsupport::TempHome home_;
  fs::path root_ = home_.root() / "mcpb";
  std::unique_ptr<StoreLanes> lanes_;
};

TEST_F(McpbStore, VersionsMoveForwardAndBackWithTheirPredecessor) {
  for (const char* v : {"1", "2", "3"}) PublishBundle(v, fmt::format("pdf-mcp-{}.mcpb", v));
  std::unique_ptr<Store> store = Open();
  const struct {
    std::string version;
    std::string previous;
    std::set<std::string> dirs;
  } steps[] = {
      {"1", "", {"1", "active.json", "staging"}},
      {"2", "1", {"1", "2", "active.json", "staging"}},
      {"3", "2", {"2", "3", "active.json", "staging"}},
      {"2", "3", {"2", "3", "active.json", "staging"}},
  };
  std::string staged_at_2;
  for (const auto& step : steps) {
    SCOPED_TRACE("to " + step.version);
    zolt::Result<Result> got = store->Ensure(ctx::Context::Background(), Req(step.version, "pdf-mcp-" + step.version + ".mcpb"));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->Committed);
    EXPECT_EQ(got->PostCommitErr, "");
    EXPECT_EQ(got->EntryPath, (root_ / kCap / step.version / "dist" / "index.js").string());
    EXPECT_EQ(got->Manifest.NodeCompat, ">=18");
    EXPECT_EQ(Pointer().value("previous_version", ""), step.previous);
    EXPECT_EQ(Entries(root_ / kCap), step.dirs);
    const nlohmann::json receipt = nlohmann::json::parse(ReadBytes(root_ / kCap / step.version / "zolt-mcpb-receipt.json"));
    if (step.version == "2" && staged_at_2.empty()) {
      staged_at_2 = receipt["staged_at"];
    } else if (step.version == "2") {
      EXPECT_EQ(receipt["staged_at"], staged_at_2);  // Found in place and reused.
    }
  }
  EXPECT_EQ(lanes_->CountRequests("/pdf-mcp-2.mcpb"), 2u);

  // The pointer's exact form.
  const std::string pointer = ReadBytes(root_ / kCap / "active.json");
  const nlohmann::json doc = nlohmann::json::parse(pointer);
  EXPECT_EQ(pointer, fmt::format("{{\n  \"schema\": 1,\n  \"capability\": \"pdf-mcp\",\n  \"version\": \"2\",\n  \"file\": "
                                 "\"pdf-mcp-2.mcpb\",\n  \"sha256\": \"{}\",\n  \"previous_version\": \"3\",\n  "
                                 "\"committed_at\": \"{}\"\n}}\n",
                                 doc["sha256"].get<std::string>(), doc["committed_at"].get<std::string>()));

  const size_t requests = lanes_->Requests().size();
  zolt::Result<Result> again = Open()->Ensure(ctx::Context::Background(), Req("2", "pdf-mcp-2.mcpb"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->AlreadyInstalled);
  EXPECT_EQ(lanes_->Requests().size(), requests);
  std::optional<Installed> live = store->ResolveInstalled(kCap);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->Version, "2");
  EXPECT_EQ(live->EntryPath, again->EntryPath);
}

TEST_F(McpbStore, RefusesBadRequests) {
  std::unique_ptr<Store> store = Open();
  const struct {
    Request req;
    std::string want;
  } cases[] = {
      {Req("1", "server.zip"), "MCPB_BAD_REQUEST: file \"server.zip\" is not a .mcpb object"},
      {{.Capability = "staging", .Version = "1", .File = "a.mcpb"},
       "MCPB_BAD_REQUEST: capability \"staging\" collides with a reserved store name"},
      {Req("1/x", "a.mcpb"), "MCPB_BAD_REQUEST: invalid version \"1/x\""},
      {Req("1", "active.json"), "MCPB_BAD_REQUEST: file \"active.json\" collides with a reserved store name"},
  };
  for (const auto& c : cases) EXPECT_EQ(store->Ensure(ctx::Context::Background(), c.req).error().Text(), c.want);
  // A receipt name inside a bundle is refused; "active.json" and "staging/" are bundle content here.
  std::vector<ZipEntry> entries = BundleEntries("4");
  entries.push_back({"active.json", "{}"});
  entries.push_back({"staging/readme.txt", "x"});
  lanes_->Publish("mcpb/pdf-mcp/4", "ok.mcpb", ZipBytes(entries));
  ASSERT_TRUE(store->Ensure(ctx::Context::Background(), Req("4", "ok.mcpb")).has_value());
  entries.push_back({"zolt-mcpb-receipt.json", "{}"});
  lanes_->Publish("mcpb/pdf-mcp/5", "bad.mcpb", ZipBytes(entries));
  const zolt::Result<Result> bad = store->Ensure(ctx::Context::Background(), Req("5", "bad.mcpb"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("zip entry \"zolt-mcpb-receipt.json\": reserved store artifact name"), std::string::npos);
  EXPECT_EQ(CodeOf(bad.error()), "MCPB_VERIFY_INTEGRITY");
}

// args: root, cn, global, version, file, crash point.
ZOLT_CHILD_ROUTINE(McpbEnsureUntilKilled) {
  std::unique_ptr<Store> store = OpenStore(args.at(0), {{"cn", args.at(1)}, {"global", args.at(2)}});
  const std::string point = args.at(5);
  store->SetCrashPointForTest([point](std::string_view at) {
    if (at == point) {
      testsupport::AnnounceForTest(point);
      testsupport::BlockUntilKilled();
    }
  });
  (void)store->Ensure(ctx::Context::Background(), Req(args.at(3), args.at(4)));
  return 1;
}

TEST_F(McpbStore, EveryInterruptedPublishRecovers) {
  PublishBundle("1", "a.mcpb");
  PublishBundle("1", "b.mcpb", " rebuilt");
  struct Case {
    std::string point;
    std::string recover_file;  // The request of the next Ensure (version 1).
    std::string live_script;   // dist/index.js afterwards.
  };
  const std::vector<Case> cases = {
      {"extracted", "a.mcpb", "// server 1\n"},
      {"displaced", "a.mcpb", "// server 1\n"},   // Version directory missing: put back from trash.
      {"published", "a.mcpb", "// server 1\n"},   // New build in place, pointer old: old one put back.
      {"committed", "b.mcpb", "// server 1 rebuilt\n"},  // Trash no longer matches the pointer: dropped.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(root_);
    ASSERT_TRUE(Open()->Ensure(ctx::Context::Background(), Req("1", "a.mcpb")).has_value());
    const auto origins = lanes_->Origins();
    zolt::Result<testsupport::ChildProcess> child = testsupport::SpawnChildRoutine(
        "McpbEnsureUntilKilled", {root_.string(), origins.at("cn"), origins.at("global"), "1", "b.mcpb", c.point});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    ASSERT_TRUE(child->WaitAnnouncement(c.point, std::chrono::seconds(60)).has_value());
    ASSERT_TRUE(child->Kill(SIGKILL).has_value());
    EXPECT_EQ(child->Wait()->signal, SIGKILL);
    std::set<std::string> left = Entries(root_ / kCap / "staging");
    std::erase_if(left, [](const std::string& n) { return !n.starts_with("gen-") && !n.starts_with("trash-"); });
    EXPECT_FALSE(left.empty());

    std::unique_ptr<Store> next = Open();
    next->SetStaleBeforeForTest(fs::file_time_type::clock::now());
    const size_t requests = lanes_->Requests().size();
    zolt::Result<Result> got = next->Ensure(ctx::Context::Background(), Req("1", c.recover_file));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->AlreadyInstalled);
    EXPECT_EQ(lanes_->Requests().size(), requests);  // Recovered without a download.
    EXPECT_EQ(ReadBytes(root_ / kCap / "1" / "dist" / "index.js"), c.live_script);
    for (const std::string& name : left) EXPECT_FALSE(fs::exists(root_ / kCap / "staging" / name)) << name;
  }
}

}  // namespace
}  // namespace zolt::mcpbstore
