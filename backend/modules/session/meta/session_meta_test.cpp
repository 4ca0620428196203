#include "backend/modules/session/meta/session_meta.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sys/file_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmeta {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// A timer that fires only when the test says so.
class ManualTimers {
 public:
  class Timer final : public FlushTimer {
   public:
    explicit Timer(bool* stopped) : stopped_(stopped) {}
    void Stop() override { *stopped_ = true; }

   private:
    bool* stopped_;
  };

  TimerFactory Factory() {
    return [this](std::chrono::milliseconds, std::function<void()> callback) {
      const std::lock_guard lock(mu_);
      pending_.push_back({std::move(callback), std::make_unique<bool>(false)});
      return std::make_unique<Timer>(pending_.back().stopped.get());
    };
  }

  // Runs every started timer that was not stopped; answers how many ran.
  int FireAll() {
    std::vector<Pending> due;
    {
      const std::lock_guard lock(mu_);
      due.swap(pending_);
    }
    int ran = 0;
    for (Pending& p : due) {
      if (*p.stopped) continue;
      p.callback();
      ++ran;
    }
    return ran;
  }

  int Started() const {
    const std::lock_guard lock(mu_);
    return static_cast<int>(pending_.size());
  }

 private:
  struct Pending {
    std::function<void()> callback;
    std::unique_ptr<bool> stopped;
  };
  mutable std::mutex mu_;
  std::vector<Pending> pending_;
};

MutateFunc SetRow(std::string id, std::function<void(SessionMeta&)> change) {
  return [id = std::move(id), change = std::move(change)](MetaRows& rows) -> Result<bool> {
    SessionMeta row = rows[id];
    change(row);
    if (RowEmpty(row)) {
      rows.erase(id);
    } else {
      rows[id] = row;
    }
    return true;
  };
}

class SessionMetaStoreTest : public applog::CapturedLogTest {
 protected:
  fs::path Path() const { return home_.agent_home() / "desktop" / "session_meta.json"; }
  std::shared_ptr<SessionMetaStore> Open(StoreOptions options = {}, std::chrono::milliseconds debounce = kDebounce) {
    if (!options.timer) options.timer = timers_.Factory();
    return NewSessionMetaStore(Path(), debounce, std::move(options));
  }
  std::string FileText() const { return TempHome::Read(Path()).value_or("<missing>"); }

  static constexpr std::chrono::milliseconds kDebounce{250};
  TempHome home_;
  ManualTimers timers_;
};

TEST_F(SessionMetaStoreTest, FileHoldsExactlyTheRowsAfterFlush) {
  struct Case {
    const char* name;
    std::string initial;  // Empty: no file.
    std::function<void(SessionMetaStore&)> calls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pin with rank", "",
       [](SessionMetaStore& s) {
         ASSERT_TRUE(s.MutateRow("s1", false, SetRow("s1", [](SessionMeta& r) {
                                   r.pinned_at = 1700;
                                   r.pinned_rank = 2;
                                 })).has_value());
       },
       "{\n  \"version\": 1,\n  \"entries\": {\n    \"s1\": {\n      \"pinned_at\": 1700,\n      \"pinned_rank\": 2\n"
       "    }\n  }\n}"},
      {"emptied row deleted", "",
       [](SessionMetaStore& s) {
         ASSERT_TRUE(s.MutateRow("a", false, SetRow("a", [](SessionMeta& r) { r.completed_at = 5; })).has_value());
         ASSERT_TRUE(s.MutateRow("b", true, SetRow("b", [](SessionMeta& r) { r.hidden_at = 6; })).has_value());
         ASSERT_TRUE(s.MutateRow("a", false, SetRow("a", [](SessionMeta& r) { r.completed_at = 0; })).has_value());
       },
       "{\n  \"version\": 1,\n  \"entries\": {\n    \"b\": {\n      \"hidden_at\": 6\n    }\n  }\n}"},
      {"stored version 7 written as 1, unknown keys dropped",
       R"({"version":7,"extra":true,"entries":{"x":{"icon":"star","nope":1,"pr":{"number":4,"manual":true}}}})",
       [](SessionMetaStore&) {},
       "{\n  \"version\": 1,\n  \"entries\": {\n    \"x\": {\n      \"icon\": \"star\",\n      \"pr\": {\n"
       "        \"number\": 4,\n        \"manual\": true\n      }\n    }\n  }\n}"},
      {"no entries key", R"({"version":1})", [](SessionMetaStore&) {},
       "{\n  \"version\": 1,\n  \"entries\": {}\n}"},
      {"field order and ids in byte order", "",
       [](SessionMetaStore& s) {
         ASSERT_TRUE(s.MutateAll([](MetaRows& rows) -> Result<bool> {
                        SessionMeta& z = rows["Z"];
                        z.hidden_at = 9;
                        z.git_status = SessionGitStatus{.system_branch = "b", .ci_override = "red"};
                        z.custom_name = "n";
                        z.purpose = "groupchat_run";
                        rows["a"].transcript_view = "summary";
                        return true;
                      }).has_value());
       },
       "{\n  \"version\": 1,\n  \"entries\": {\n    \"Z\": {\n      \"purpose\": \"groupchat_run\",\n"
       "      \"custom_name\": \"n\",\n      \"git_status\": {\n        \"system_branch\": \"b\",\n"
       "        \"ci_override\": \"red\"\n      },\n      \"hidden_at\": 9\n    },\n    \"a\": {\n"
       "      \"transcript_view\": \"summary\"\n    }\n  }\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(Path().parent_path(), ec);
    if (!c.initial.empty()) home_.Write("desktop/session_meta.json", c.initial);
    auto store = Open();
    c.calls(*store);
    ASSERT_TRUE(store->Flush().has_value());
    EXPECT_EQ(FileText(), c.want);
    // What was written loads back to the same rows.
    auto reloaded = Open();
    EXPECT_EQ(reloaded->Entries(), store->Entries());
  }
}

TEST_F(SessionMetaStoreTest, TooManyRowsAreSetAsideAndTheStoreStartsEmpty) {
  struct Case {
    int rows;
    bool quarantined;
  };
  for (const Case c : {Case{20'000, false}, Case{20'001, true}}) {
    SCOPED_TRACE(c.rows);
    std::error_code ec;
    fs::remove_all(Path().parent_path(), ec);
    nlohmann::json doc = {{"version", 1}, {"entries", nlohmann::json::object()}};
    for (int i = 0; i < c.rows; ++i) doc["entries"]["s" + std::to_string(i)] = {{"unread_at", i + 1}};
    home_.Write("desktop/session_meta.json", doc.dump());
    auto store = Open();
    EXPECT_EQ(store->Entries().size(), c.quarantined ? 0u : static_cast<std::size_t>(c.rows));
    EXPECT_EQ(fs::exists(Path().string() + ".corrupt"), c.quarantined);
    EXPECT_EQ(fs::exists(Path()), !c.quarantined);
    if (c.quarantined) continue;
    // A full store takes changes of its rows but no new row, so what it
    // writes always loads again.
    auto refused = store->MutateRow("new", true, SetRow("new", [](SessionMeta& r) { r.unread_at = 1; }));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              "[session_meta] refused: session_meta.json has too many entries: 20001 exceeds 20000 entry limit");
    EXPECT_FALSE(store->Entries().contains("new"));
    EXPECT_FALSE(store->MutateAll(SetRow("new", [](SessionMeta& r) { r.unread_at = 1; })).has_value());
    ASSERT_TRUE(store->MutateRow("s0", true, SetRow("s0", [](SessionMeta& r) { r.icon = "star"; })).has_value());
    auto reloaded = Open();
    EXPECT_EQ(reloaded->Entries().size(), static_cast<std::size_t>(c.rows));
    EXPECT_EQ(reloaded->Entries().at("s0").icon, "star");
  }
  EXPECT_NE(sink_.All().find("too many entries"), std::string::npos) << sink_.All();
}

TEST_F(SessionMetaStoreTest, UnreadableFileRefusesWritesUntilClear) {
  fs::create_directories(Path());  // A directory where the file belongs.
  auto store = Open();
  EXPECT_TRUE(store->Entries().empty());

  auto now = store->MutateRow("s", true, SetRow("s", [](SessionMeta& r) { r.unread_at = 1; }));
  ASSERT_FALSE(now.has_value());
  EXPECT_TRUE(now.error().Text().starts_with("[session_meta] atomic write: state file kept in place"))
      << now.error().Text();
  EXPECT_TRUE(store->Entries().empty());  // A failed write-through is not applied.
  auto all = store->MutateAll(SetRow("t", [](SessionMeta& r) { r.unread_at = 1; }));
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().Text().starts_with("[session_meta] ")) << all.error().Text();
  EXPECT_TRUE(fs::is_directory(Path()));

  // Clear cannot replace a directory, so the refusal stays.
  EXPECT_FALSE(store->Clear().has_value());
  EXPECT_FALSE(store->MutateRow("s", true, SetRow("s", [](SessionMeta& r) { r.unread_at = 1; })).has_value());

  fs::remove(Path());
  ASSERT_TRUE(store->Clear().has_value());
  EXPECT_EQ(FileText(), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
  ASSERT_TRUE(store->MutateRow("s", true, SetRow("s", [](SessionMeta& r) { r.unread_at = 1; })).has_value());
  EXPECT_EQ(FileText(), "{\n  \"version\": 1,\n  \"entries\": {\n    \"s\": {\n      \"unread_at\": 1\n    }\n  }\n}");
}

TEST_F(SessionMetaStoreTest, FileIsWorldReadableInAnOwnerOnlyDirectory) {
  sys::ScopedUmaskForTest umask(0);  // The modes must not come from the umask.
  auto store = Open();
  ASSERT_TRUE(store->Flush().has_value());
  EXPECT_EQ(sys::ModeOf(Path()), 0644);
  EXPECT_EQ(sys::ModeOf(Path().parent_path()), 0700);
  EXPECT_FALSE(fs::exists(Path().string() + ".tmp"));
}

TEST_F(SessionMetaStoreTest, BlankOrMissingFileStartsEmptyWithoutAWarning) {
  for (const char* content : {"", " \n\t"}) {
    SCOPED_TRACE(testing::PrintToString(content));
    std::error_code ec;
    fs::remove_all(Path().parent_path(), ec);
    if (*content != '\0') home_.Write("desktop/session_meta.json", content);
    auto store = Open();
    EXPECT_TRUE(store->Entries().empty());
  }
  EXPECT_EQ(sink_.All().find("[warn]"), std::string::npos) << sink_.All();
}

TEST_F(SessionMetaStoreTest, ClearOfAnEmptyLoadedStoreWritesNothing) {
  auto store = Open();
  ASSERT_TRUE(store->Clear().has_value());
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(SessionMetaStoreTest, BurstOfChangesIsOneWrite) {
  int writes = 0;
  std::string last;
  auto store = Open({.writer = [&](const fs::path&, std::string_view data) -> Result<void> {
    ++writes;
    last = data;
    return Ok();
  }});
  for (int i = 0; i < 50; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(store->MutateRow(id, false, SetRow(id, [](SessionMeta& r) { r.unread_at = 7; })).has_value());
  }
  EXPECT_EQ(store->Entries().size(), 50u);  // Visible before the write.
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(timers_.Started(), 1);
  EXPECT_EQ(timers_.FireAll(), 1);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(DecodeDocument(last).value().size(), 50u);
  EXPECT_EQ(timers_.Started(), 0);
}

TEST_F(SessionMetaStoreTest, ThreeFailedDebouncedWritesWarnTwiceThenGiveUp) {
  int writes = 0;
  bool fail = true;
  auto store = Open({.writer = [&](const fs::path&, std::string_view) -> Result<void> {
    ++writes;
    if (fail) return std::unexpected(errors::New("disk full"));
    return Ok();
  }});
  ASSERT_TRUE(store->MutateRow("s", false, SetRow("s", [](SessionMeta& r) { r.archived_at = 3; })).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(timers_.FireAll(), 1) << i;
  EXPECT_EQ(timers_.FireAll(), 0);  // No fourth attempt.
  EXPECT_EQ(writes, 3);
  const std::string log = sink_.All();
  auto count = [&](std::string_view needle) {
    int n = 0;
    for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[warn] session_meta: debounced flush failed; retrying"), 2) << log;
  EXPECT_EQ(count("[error] session_meta: debounced flush failed; giving up"), 1) << log;
  EXPECT_EQ(store->Entries().at("s").archived_at, 3);  // Kept in memory.

  // The next successful write of any kind stores it.
  fail = false;
  ASSERT_TRUE(store->MutateRow("t", true, SetRow("t", [](SessionMeta& r) { r.unread_at = 1; })).has_value());
  EXPECT_EQ(writes, 4);
}

TEST_F(SessionMetaStoreTest, AfterFlushChangesAreWrittenAtOnce) {
  auto store = Open();
  ASSERT_TRUE(store->MutateRow("s", false, SetRow("s", [](SessionMeta& r) { r.unread_at = 2; })).has_value());
  EXPECT_FALSE(fs::exists(Path()));
  ASSERT_TRUE(store->Flush().has_value());
  EXPECT_EQ(timers_.FireAll(), 0);  // Flush stopped the pending timer.
  ASSERT_TRUE(store->MutateRow("s", false, SetRow("s", [](SessionMeta& r) { r.icon = "star"; })).has_value());
  EXPECT_EQ(timers_.Started(), 0);
  EXPECT_EQ(DecodeDocument(FileText()).value().at("s").icon, "star");
}

TEST_F(SessionMetaStoreTest, FailingMutationPutsTheRowBack) {
  auto store = Open();
  ASSERT_TRUE(store->MutateRow("s", true, SetRow("s", [](SessionMeta& r) { r.unread_at = 2; })).has_value());
  auto result = store->MutateRow("s", false, [](MetaRows& rows) -> Result<bool> {
    rows["s"].unread_at = 99;
    return std::unexpected(errors::New("refused"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "refused");
  EXPECT_EQ(store->Entries().at("s").unread_at, 2);
  EXPECT_EQ(timers_.Started(), 0);
}

TEST_F(SessionMetaStoreTest, DefaultTimerRunsTheDebouncedWrite) {
  std::promise<std::string> written;
  auto store = NewSessionMetaStore(Path(), std::chrono::milliseconds(1),
                                   {.writer = [&](const fs::path&, std::string_view data) -> Result<void> {
                                     written.set_value(std::string(data));
                                     return Ok();
                                   }});
  ASSERT_TRUE(store->MutateRow("s", false, SetRow("s", [](SessionMeta& r) { r.unread_at = 2; })).has_value());
  EXPECT_EQ(DecodeDocument(written.get_future().get()).value().at("s").unread_at, 2);
}

TEST_F(SessionMetaStoreTest, ConcurrentChangesAllReachTheFile) {
  // A short real debounce, so timer writes race with write-through changes.
  auto store = NewSessionMetaStore(Path(), std::chrono::milliseconds(1));
  constexpr int kThreads = 4;
  constexpr int kChanges = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kChanges; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->MutateRow(id, i % 3 == 0, SetRow(id, [i](SessionMeta& r) { r.unread_at = i + 1; }))
                        .has_value());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(store->Flush().has_value());
  auto rows = DecodeDocument(FileText());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kThreads * kChanges));
  EXPECT_EQ(*rows, store->Entries());
}

// Keeps writing the document through at once, with a growing value, and
// announces after the first write.
ZOLT_CHILD_ROUTINE(SessionMetaWritesUntilKilled) {
  auto store = NewSessionMetaStore(args.at(0), std::chrono::milliseconds(250));
  for (std::int64_t i = 1;; ++i) {
    auto result = store->MutateRow("s", true, [i](MetaRows& rows) -> Result<bool> {
      rows["s"].custom_name = std::string(static_cast<std::size_t>(1 + i % 4000), 'x');
      rows["s"].unread_at = i;
      return true;
    });
    if (!result.has_value()) return 1;
    if (i == 1) testsupport::AnnounceForTest("written");
  }
}

TEST_F(SessionMetaStoreTest, KilledWriterLeavesAParseableDocument) {
  home_.Write("desktop/session_meta.json", R"({"version":1,"entries":{"s":{"unread_at":0}}})");
  auto child = testsupport::SpawnChildRoutine("SessionMetaWritesUntilKilled", {Path().string()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("written").has_value());
  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  auto rows = DecodeDocument(FileText());
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  const SessionMeta& row = rows->at("s");
  EXPECT_GE(row.unread_at, 1);
  EXPECT_EQ(row.custom_name->size(), static_cast<std::size_t>(1 + row.unread_at % 4000));
}

}  // namespace
}  // namespace zolt::sessionmeta
