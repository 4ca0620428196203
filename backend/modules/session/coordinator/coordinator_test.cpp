#include "backend/modules/session/coordinator/coordinator.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/safego/safego.h"
#include "shell/bindings/bindings.h"
#include "shell/bindings/describe.h"

namespace zolt::session::coordinator {
namespace {

using nlohmann::json;

// The page's side: calls "bindings.SessionCoordinatorAPI.<method>" through the
// registry, as the dispatcher does, and returns the value's JSON (null when
// the method has none).
class Page {
 public:
  explicit Page(SessionCoordinatorAPI& api) : bindings_(logger_, {shell::bindings::Bind(&api)}, {}) {}

  json Call(const std::string& method, const json& args = json::array()) {
    auto bound = bindings_.db().GetMethod("bindings.SessionCoordinatorAPI." + method);
    EXPECT_NE(bound, nullptr) << method;
    if (bound == nullptr) return nullptr;
    const std::vector<json> raw(args.begin(), args.end());
    Result<shell::bindings::DecodedArgs> parsed = bound->ParseArgs(raw);
    EXPECT_TRUE(parsed.has_value()) << method;
    if (!parsed) return nullptr;
    const shell::bindings::CallOutcome outcome = bound->Call(*parsed);
    EXPECT_FALSE(outcome.error.has_value()) << method;
    return outcome.value.value_or(nullptr);
  }

  // The page's list, keyed by session for comparisons that do not depend on
  // the unfixed order.
  json ActiveByKey() {
    json out = json::object();
    for (json info : Call("ActiveSessions")) {
      const std::string key = info["session_key"];
      info.erase("started_at");
      out[key] = info;
    }
    return out;
  }

 private:
  shell::shelllog::DefaultOutput output_;
  shell::shelllog::Logger logger_{output_};
  shell::bindings::Bindings bindings_;
};

json Result3(json accepted, json conflicts, json magnets) {
  return json{{"accepted", accepted}, {"conflicts", conflicts}, {"magnets", magnets}};
}

json Conflict(const std::string& path, const std::string& session, const std::string& title,
              const std::string& tool = "") {
  json out{{"path", path}, {"holder_session", session}, {"holder_title", title}};
  if (!tool.empty()) out["holder_tool"] = tool;
  return out;
}

const json kNone = json::array();

TEST(SessionCoordinator, ClaimConflictAndReleaseFollowTheHolders) {
  clock::FakeClock clock(clock::WallTime{} + std::chrono::hours(24 * 20000));
  SessionCoordinatorAPI api(clock);
  Page page(api);
  page.Call("RegisterSession", {"A", "Alpha"});
  page.Call("RegisterSession", {"B", "Beta"});

  const std::string x = "/repo/src/x.ts";
  const std::string y = "/repo/src/y.ts";
  const struct {
    const char* name;
    const char* method;
    json args;
    json want;  // The claim's answer; null for releases.
  } steps[] = {
      {"A claims x", "ClaimPaths", {"A", "edit", "c1", {x}}, Result3({x}, kNone, kNone)},
      {"B's try on x is refused, y is free", "TryClaimPaths", {"B", "write", "b1", {x, y}},
       Result3({y}, {Conflict(x, "A", "Alpha", "edit")}, kNone)},
      {"B claims x over A", "ClaimPaths", {"B", "write", "b2", {x}},
       Result3({x}, {Conflict(x, "A", "Alpha", "edit")}, kNone)},
      {"A's further claim reports B", "ClaimPaths", {"A", "edit", "c2", {x}},
       Result3({x}, {Conflict(x, "B", "Beta", "write")}, kNone)},
      {"A releases c2: B holds x again", "ReleasePaths", {"A", "c2"}, nullptr},
      {"A's try on x now conflicts with B", "TryClaimPaths", {"A", "edit", "c3", {x}},
       Result3(kNone, {Conflict(x, "B", "Beta", "write")}, kNone)},
      {"B releases b2: A holds x again", "ReleasePaths", {"B", "b2"}, nullptr},
      {"C's try on x names A", "TryClaimPaths", {"C", "read", "d1", {x}},
       Result3(kNone, {Conflict(x, "A", "Alpha", "edit")}, kNone)},
      {"A releases c1", "ReleasePaths", {"A", "c1"}, nullptr},
      {"x is free for C", "TryClaimPaths", {"C", "read", "d1", {x}}, Result3({x}, kNone, kNone)},
      {"two forms of one path are claimed once", "ClaimPaths", {"A", "edit", "c4", {"/repo/a.txt", "/repo/./a.txt"}},
       Result3({"/repo/a.txt"}, kNone, kNone)},
      {"blank key: nothing", "ClaimPaths", {"  ", "edit", "c5", {"/repo/b.txt"}}, Result3(kNone, kNone, kNone)},
      {"no paths: nothing", "ClaimPaths", {"A", "edit", "c5", json::array()}, Result3(kNone, kNone, kNone)},
      {"a magnet is claimed and reported", "TryClaimPaths", {"A", "edit", "c6", {"/repo/package.json"}},
       Result3({"/repo/package.json"}, kNone, {"/repo/package.json"})},
      {"a held magnet is reported though refused", "TryClaimPaths", {"B", "write", "b3", {"/repo/package.json"}},
       Result3(kNone, {Conflict("/repo/package.json", "A", "Alpha", "edit")}, {"/repo/package.json"})},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(page.Call(step.method, step.args), step.want);
  }

  // B's refused try left its tool as its last accepted claim set it.
  const json active = page.ActiveByKey();
  EXPECT_EQ(active.size(), 3u);
  EXPECT_EQ(active["A"], (json{{"session_key", "A"},
                               {"title", "Alpha"},
                               {"current_tool", "edit"},
                               {"paths_held", {"/repo/a.txt", "/repo/package.json"}}}));
  EXPECT_EQ(active["B"], (json{{"session_key", "B"}, {"title", "Beta"}, {"current_tool", "write"},
                               {"paths_held", {y}}}));
  EXPECT_EQ(active["C"], (json{{"session_key", "C"}, {"title", ""}, {"current_tool", "read"}, {"paths_held", {x}}}));
}

TEST(SessionCoordinator, CurrentToolFollowsTheVariant) {
  SessionCoordinatorAPI api;
  Page page(api);
  page.Call("ClaimPaths", {"A", "edit", "c1", {"/r/x"}});
  // A try whose every path conflicts leaves B's tool as it was.
  page.Call("ClaimPaths", {"B", "read", "b1", {"/r/y"}});
  page.Call("TryClaimPaths", {"B", "write", "b2", {"/r/x"}});
  EXPECT_EQ(page.ActiveByKey()["B"]["current_tool"], "read");
  // A claim sets the tool even when every path is skipped as blank.
  page.Call("ClaimPaths", {"B", "grep", "b3", {"  ", ""}});
  EXPECT_EQ(page.ActiveByKey()["B"]["current_tool"], "grep");
}

TEST(SessionCoordinator, APathStaysHeldWhileAnotherCallOfTheSessionClaimsIt) {
  SessionCoordinatorAPI api;
  Page page(api);
  page.Call("RegisterSession", {"A", "Alpha"});
  page.Call("RegisterSession", {"B", "Beta"});
  page.Call("ClaimPaths", {"A", "edit", "c1", {"/r/x"}});
  page.Call("ClaimPaths", {"A", "edit", "c2", {"/r/x"}});
  page.Call("ReleasePaths", {"A", "c2"});
  EXPECT_EQ(page.Call("TryClaimPaths", {"B", "read", "b1", {"/r/x"}}),
            Result3(kNone, {Conflict("/r/x", "A", "Alpha", "edit")}, kNone));

  // B takes the path over while A's c1 still claims it, then A claims it
  // again under c3: releasing c3 gives it back to B, releasing c1 frees A.
  page.Call("ClaimPaths", {"B", "write", "b2", {"/r/x"}});
  page.Call("ClaimPaths", {"A", "edit", "c3", {"/r/x"}});
  page.Call("ReleasePaths", {"A", "c3"});
  EXPECT_EQ(page.Call("TryClaimPaths", {"C", "read", "d1", {"/r/x"}}),
            Result3(kNone, {Conflict("/r/x", "B", "Beta", "write")}, kNone));
  page.Call("ReleasePaths", {"A", "c1"});
  page.Call("ReleasePaths", {"B", "b2"});
  EXPECT_EQ(page.Call("TryClaimPaths", {"C", "read", "d1", {"/r/x"}}), Result3({"/r/x"}, kNone, kNone));
}

TEST(SessionCoordinator, BlankCallIdClaimsGoWithTheSession) {
  const struct {
    const char* name;
    const char* release;  // What the owner calls after its blank-id claim.
  } cases[] = {{"ReleaseSession", "ReleaseSession"}, {"UnregisterSession", "UnregisterSession"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCoordinatorAPI api;
    Page page(api);
    page.Call("RegisterSession", {"A", "Alpha"});
    EXPECT_EQ(page.Call("ClaimPaths", {"A", "edit", "  ", {"/r/x"}}), Result3({"/r/x"}, kNone, kNone));
    // Releasing a blank call does nothing: the claim still holds.
    page.Call("ReleasePaths", {"A", ""});
    EXPECT_EQ(page.Call("TryClaimPaths", {"B", "read", "b1", {"/r/x"}}),
              Result3(kNone, {Conflict("/r/x", "A", "Alpha", "edit")}, kNone));

    page.Call(c.release, {"A"});
    EXPECT_EQ(page.Call("TryClaimPaths", {"B", "read", "b1", {"/r/x"}}), Result3({"/r/x"}, kNone, kNone));
  }
}

TEST(SessionCoordinator, ReleaseSessionKeepsTheEntryUnregisterDropsIt) {
  clock::FakeClock clock(clock::WallTime{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  SessionCoordinatorAPI api(clock);
  Page page(api);
  page.Call("RegisterSession", {" A ", "Alpha"});
  clock.Advance(std::chrono::seconds(5));
  page.Call("RegisterSession", {"A", ""});  // Keeps title and start time.
  page.Call("ClaimPaths", {"A", "edit", "c1", {"/r/x"}});
  page.Call("ClaimPaths", {"A", "edit", "c2", {"/r/y"}});

  const json before = page.Call("ActiveSessions");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["title"], "Alpha");
  const std::string started = before[0]["started_at"];
  EXPECT_NE(started.find(".25"), std::string::npos) << started;  // Fractional seconds of the first registration.

  page.Call("ReleaseSession", {"A"});
  EXPECT_EQ(page.Call("ActiveSessions"),
            (json{{{"session_key", "A"}, {"title", "Alpha"}, {"started_at", started}}}));
  page.Call("UnregisterSession", {"A"});
  EXPECT_EQ(page.Call("ActiveSessions"), json::array());
}

TEST(SessionCoordinator, AClaimOfSeveralPathsIsSeenWhole) {
  SessionCoordinatorAPI api;
  const std::vector<std::string> paths = {"/r/a", "/r/b", "/r/c"};
  constexpr int kRounds = 2000;
  std::atomic<int> torn{0};
  {
    safego::TaskGroup group;
    group.Go("claimer", [&] {
      for (int i = 0; i < kRounds; ++i) {
        api.ClaimPaths("A", "edit", "c1", paths);
        api.ReleasePaths("A", "c1");
      }
    });
    group.Go("prober", [&] {
      for (int i = 0; i < kRounds; ++i) {
        // A holds all three paths or none of them, never a part.
        const ClaimResult seen = api.TryClaimPaths("B", "read", "b1", paths);
        if (seen.conflicts.size() + seen.accepted.size() != paths.size() ||
            (!seen.conflicts.empty() && !seen.accepted.empty())) {
          ++torn;
        }
        api.ReleasePaths("B", "b1");
      }
    });
    group.Close();
  }
  EXPECT_EQ(torn.load(), 0);
  // Every claim was released: nothing holds the paths any more.
  EXPECT_EQ(json(api.TryClaimPaths("C", "read", "d1", paths)), Result3(paths, kNone, kNone));
}

TEST(SessionCoordinator, MagnetPaths) {
  const struct {
    std::string path;
    bool magnet;
  } cases[] = {
      {"C:\\repo\\package.json", true},
      {"C:\\repo\\frontend\\src\\App.tsx", true},
      {"/repo/frontend/src/App.tsx", true},
      {"/repo/go.sum", true},
      {"package.json", true},  // Made absolute first.
      {"C:\\repo\\mypackage.json", false},
      {"C:\\repo\\Package.json", false},
      {"/repo/src/App.tsx", false},
      {"   ", false},
  };
  SessionCoordinatorAPI api;
  Page page(api);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page.Call("IsMagnet", {c.path}), c.magnet);
  }
  EXPECT_TRUE(IsMagnetPath(DefaultMagnetSuffixes(), "package.json"));
  EXPECT_FALSE(IsMagnetPath(DefaultMagnetSuffixes(), "xpackage.json"));
  EXPECT_EQ(DefaultMagnetSuffixes().size(), 21u);
}

TEST(SessionCoordinator, NormalizePath) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {" /a//b/./c/../d ", "/a/b/d"},
      {"/a/b/", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/", "/"},
      {"/..", "/"},
      {"rel/x.txt", cwd + "/rel/x.txt"},
      {"/Repo/X.txt", "/Repo/X.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePath(c.in), c.want);
  }
}

}  // namespace
}  // namespace zolt::session::coordinator
