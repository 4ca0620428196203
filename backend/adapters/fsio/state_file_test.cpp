#include "backend/adapters/fsio/state_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::fsio {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

constexpr std::int64_t kLimit = 256;
constexpr int kSupportedVersion = 2;

// A store's state: a versioned JSON object with a counter.
struct Store {
  int counter = 0;
  int parses = 0;

  ParseFunc Parser() {
    return [this](std::string_view data) -> Result<void> {
      ++parses;
      const nlohmann::json doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
      if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_number_integer()) {
        return Fail("state: not a versioned object");
      }
      const int version = doc["version"].get<int>();
      if (version > kSupportedVersion) {
        return Fail(errors::WrapText("state: version " + std::to_string(version) + " " + ErrStateFileNewer.Text(),
                                     ErrStateFileNewer));
      }
      counter = doc.value("counter", 0);
      return Ok();
    };
  }
};

struct LogRecord {
  std::string message;
  std::vector<std::string> pairs;
};

struct Logs {
  std::vector<LogRecord> records;
  LogFunc Func() {
    return [this](std::string_view message, std::span<const std::string> key_values) {
      records.push_back({std::string(message), {key_values.begin(), key_values.end()}});
    };
  }
};

std::string Value(const LogRecord& record, std::string_view key) {
  for (std::size_t i = 0; i + 1 < record.pairs.size(); i += 2) {
    if (record.pairs[i] == key) return record.pairs[i + 1];
  }
  return "<absent>";
}

TEST(StateFileGuard, LoadDecidesWhatHappensToTheFile) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file.
    bool parsed;
    std::string stage;
    bool quarantined;
  } cases[] = {
      {"missing", std::nullopt, false, "", false},
      {"blank", " \n\t\n", false, "", false},
      {"valid", R"({"version":1,"counter":7})", true, "", false},
      {"truncated", R"({"vers)", true, "parse", true},
      {"not versioned", R"([1,2])", true, "parse", true},
      {"over limit", std::string(kLimit + 1, ' '), false, "read", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.agent_home() / "state.json";
    if (c.content) home.Write("state.json", *c.content);
    Store store;
    StateFileGuard guard;
    StateFileLoad outcome = guard.Load(path, kLimit, "test state", store.Parser());
    Logs logs;
    outcome.Log(logs.Func());

    EXPECT_EQ(store.parses, c.parsed ? 1 : 0);
    EXPECT_EQ(outcome.stage, c.stage);
    EXPECT_EQ(outcome.err.has_value(), !c.stage.empty());
    EXPECT_FALSE(outcome.kept.has_value());
    EXPECT_EQ(!outcome.quarantined_as.empty(), c.quarantined);
    EXPECT_EQ(fs::exists(path.native() + ".corrupt"), c.quarantined);
    if (c.quarantined) {
      EXPECT_EQ(outcome.quarantined_as, path.native() + ".corrupt");
      EXPECT_EQ(TempHome::Read(outcome.quarantined_as), c.content);
      EXPECT_FALSE(fs::exists(path));
      ASSERT_EQ(logs.records.size(), 1u);
      EXPECT_EQ(logs.records[0].message, c.stage + " failed");
      EXPECT_EQ(logs.records[0].pairs,
                (std::vector<std::string>{"path", path.native(), "err", outcome.err->Text(), "disposition",
                                          "quarantined, starting fresh", "quarantine", outcome.quarantined_as}));
    } else {
      EXPECT_TRUE(logs.records.empty());
    }
    // Writes are allowed after every one of these loads.
    ASSERT_TRUE(guard.AtomicWrite(path, R"({"version":1})").has_value());
    EXPECT_EQ(TempHome::Read(path), R"({"version":1})");
  }
}

TEST(StateFileGuard, QuarantineRotatesThreeSlotsNewestFirst) {
  const struct {
    int existing;  // Slots present before: 0, 0..1 or 0..2.
    std::vector<std::string> after;
  } cases[] = {
      {0, {"bad", "", ""}},
      {1, {"bad", "q0", ""}},
      {2, {"bad", "q0", "q1"}},
      {3, {"bad", "q0", "q1"}},  // The oldest (q2) is lost.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempHome home;
    const fs::path path = home.Write("state.json", "bad");
    const std::string slots[] = {path.native() + ".corrupt", path.native() + ".corrupt.1", path.native() + ".corrupt.2"};
    for (int i = 0; i < c.existing; ++i) home.Write("state.json" + slots[i].substr(path.native().size()), "q" + std::to_string(i));
    Store store;
    StateFileGuard guard;
    StateFileLoad outcome = guard.Load(path, kLimit, "test state", store.Parser());
    EXPECT_EQ(outcome.quarantined_as, slots[0]);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(slots[i]);
      EXPECT_EQ(TempHome::Read(slots[i]).value_or(""), c.after[i]);
    }
    EXPECT_FALSE(fs::exists(path.native() + ".corrupt.3"));
  }
}

// A file the guard cannot read for a reason other than its absence, size or
// content stays where it is, and every write of it is refused for the run.
TEST(StateFileGuard, UnreadableFileIsKeptAndWritesAreRefused) {
  for (const char* kind : {"directory", "fifo"}) {
    SCOPED_TRACE(kind);
    TempHome home;
    const fs::path path = home.agent_home() / "state.json";
    if (std::string_view(kind) == "directory") {
      fs::create_directory(path);
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    Store store;
    StateFileGuard guard;
    StateFileLoad outcome = guard.Load(path, kLimit, "test state", store.Parser());
    EXPECT_EQ(store.parses, 0);
    EXPECT_EQ(outcome.stage, "read");
    ASSERT_TRUE(outcome.kept.has_value());
    EXPECT_TRUE(outcome.quarantined_as.empty());
    EXPECT_FALSE(fs::exists(path.native() + ".corrupt"));
    const std::string kept_text = ErrStateFileKept.Text() + ": " + path.native() + ": read failed: " + outcome.err->Text();
    EXPECT_EQ(outcome.kept->Text(), kept_text);

    Logs logs;
    outcome.Log(logs.Func());
    ASSERT_EQ(logs.records.size(), 1u);
    EXPECT_EQ(logs.records[0].message, "read failed");
    EXPECT_EQ(Value(logs.records[0], "disposition"),
              "kept in place, starting fresh in memory; writes refused until an explicit reset or the next run");
    EXPECT_EQ(Value(logs.records[0], "kept"), kept_text);

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = guard.AtomicWrite(path, R"({"version":1})");
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(errors::Is(refused.error(), ErrStateFileKept));
      EXPECT_EQ(refused.error().Text(), kept_text);
      EXPECT_EQ(guard.Writable().error().Text(), kept_text);
    }
    EXPECT_EQ(fs::is_directory(path), std::string_view(kind) == "directory");
    EXPECT_EQ(fs::is_fifo(path), std::string_view(kind) == "fifo");
    EXPECT_FALSE(fs::exists(path.native() + ".tmp"));

    // A failing reset keeps the refusal as it was; a succeeding one lifts it.
    auto failed = guard.Reset([]() -> Result<void> { return Fail("reset failed"); });
    EXPECT_EQ(failed.error().Text(), "reset failed");
    EXPECT_EQ(guard.Writable().error().Text(), kept_text);
    ASSERT_TRUE(guard.Reset([]() -> Result<void> { return Ok(); }).has_value());
    EXPECT_TRUE(guard.Writable().has_value());
  }
}

// Access denied is one more reason a file cannot be read: the guard, run by
// a user the file is closed to, keeps it and refuses to write it.
TEST(StateFileGuard, FileClosedToTheUserIsKept) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to read as another user";
  TempHome home;
  for (const fs::path& dir : {home.root(), home.home(), home.home() / ".zolt", home.agent_home()}) {
    fs::permissions(dir, fs::perms(0711));
  }
  const std::string content = R"({"version":1,"counter":3})";
  const fs::path path = home.Write("state.json", content);
  fs::permissions(path, fs::perms(0600));
  auto code = testsupport::RunAsUnprivileged([&] {
    Store store;
    StateFileGuard guard;
    StateFileLoad outcome = guard.Load(path, kLimit, "test state", store.Parser());
    if (!outcome.kept.has_value() || !outcome.err.has_value()) return 1;
    if (!errors::Is(*outcome.err, errors::ErrPermission)) return 2;
    if (!outcome.quarantined_as.empty()) return 3;
    auto write = guard.AtomicWrite(path, "{}");
    if (write.has_value() || !errors::Is(write.error(), ErrStateFileKept)) return 4;
    return 0;
  });
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(TempHome::Read(path), content);
  EXPECT_FALSE(fs::exists(path.native() + ".corrupt"));
}

// A file a newer version of the program wrote is good data this version
// cannot read: it stays in place, is not quarantined and is not written over.
TEST(StateFileGuard, NewerVersionIsKeptNotQuarantinedNotWrittenOver) {
  TempHome home;
  const std::string newer = R"({"version":9,"counter":42,"field_we_do_not_know":true})";
  const fs::path path = home.Write("state.json", newer);
  Store store;
  StateFileGuard guard;
  StateFileLoad outcome = guard.Load(path, kLimit, "test state", store.Parser());
  EXPECT_EQ(outcome.stage, "parse");
  ASSERT_TRUE(outcome.kept.has_value());
  EXPECT_TRUE(errors::Is(*outcome.kept, ErrStateFileKept));
  EXPECT_TRUE(outcome.quarantined_as.empty());
  EXPECT_FALSE(fs::exists(path.native() + ".corrupt"));
  EXPECT_EQ(store.counter, 0);  // Started fresh in memory.

  auto refused = guard.AtomicWrite(path, R"({"version":2,"counter":1})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrStateFileKept));
  EXPECT_EQ(TempHome::Read(path), newer);
}

TEST(StateFileGuard, FailedMovesCopyOrKeep) {
  const Error no_move = errors::New("move refused");
  const Error no_copy = errors::New("copy refused");
  const struct {
    const char* name;
    std::string content;
    bool copy_fails;
    bool copied;
    bool kept;
    int copies;
  } cases[] = {
      {"unparsable, copy works", "{bad", false, true, false, 1},
      {"unparsable, copy fails", "{bad", true, false, true, 1},
      {"over limit: no bytes to copy", std::string(kLimit + 1, 'x'), false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("state.json", c.content);
    int copies = 0;
    StateFileGuard guard({
        .rename = [&](const fs::path&, const fs::path&) -> Result<void> { return Fail(no_move); },
        .write_copy = [&](const fs::path& to, std::string_view data) -> Result<void> {
          ++copies;
          if (c.copy_fails) return Fail(no_copy);
          return AtomicWrite(to, data, {.perm = 0600});
        },
    });
    Store store;
    StateFileLoad outcome = guard.Load(path, kLimit, "test state", store.Parser());
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(outcome.copied, c.copied);
    EXPECT_EQ(outcome.kept.has_value(), c.kept);
    EXPECT_EQ(TempHome::Read(path), c.content);  // The bad file itself stays.
    Logs logs;
    outcome.Log(logs.Func());
    ASSERT_EQ(logs.records.size(), 1u);
    if (c.copied) {
      EXPECT_EQ(outcome.quarantined_as, path.native() + ".corrupt");
      EXPECT_EQ(TempHome::Read(outcome.quarantined_as), c.content);
      EXPECT_EQ(Value(logs.records[0], "disposition"),
                "copied to quarantine, starting fresh; the original is written over by the next write");
      ASSERT_TRUE(guard.AtomicWrite(path, R"({"version":1})").has_value());
      EXPECT_EQ(TempHome::Read(path), R"({"version":1})");
    } else {
      const std::string cause = c.copy_fails ? "could not be quarantined: move refused; nor copied there: copy refused"
                                             : "could not be quarantined: move refused";
      EXPECT_EQ(outcome.kept->Text(), ErrStateFileKept.Text() + ": " + path.native() + ": " + cause);
      EXPECT_FALSE(guard.AtomicWrite(path, "{}").has_value());
    }
  }
}

TEST(StateFileGuard, QuarantineCopyKeepsOneCopyPerContent) {
  TempHome home;
  const fs::path path = home.Write("state.json", "partly good");
  StateFileGuard guard;
  EXPECT_EQ(guard.QuarantineCopy(path, "first").value(), path.native() + ".corrupt");
  EXPECT_EQ(guard.QuarantineCopy(path, "first").value(), path.native() + ".corrupt");
  EXPECT_FALSE(fs::exists(path.native() + ".corrupt.1"));
  EXPECT_EQ(guard.QuarantineCopy(path, "second").value(), path.native() + ".corrupt");
  EXPECT_EQ(TempHome::Read(path.native() + ".corrupt"), "second");
  EXPECT_EQ(TempHome::Read(path.native() + ".corrupt.1"), "first");
  EXPECT_EQ(TempHome::Read(path), "partly good");
  EXPECT_TRUE(guard.Writable().has_value());

  StateFileGuard failing({.write_copy = [](const fs::path&, std::string_view) -> Result<void> {
    return Fail("disk full");
  }});
  auto refused = failing.QuarantineCopy(path, "third");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), ErrStateFileKept.Text() + ": " + path.native() +
                                        ": taken in only in part, and could not be copied to quarantine: disk full");
  EXPECT_FALSE(failing.Writable().has_value());
}

TEST(StateFileGuard, ResetsReloadOrRemove) {
  TempHome home;
  const fs::path path = home.agent_home() / "state.json";
  fs::create_directory(path);
  Store store;
  StateFileGuard guard;
  ASSERT_TRUE(guard.Load(path, kLimit, "test state", store.Parser()).kept.has_value());

  // Still unreadable: the reload refuses again and the action does not run.
  Logs logs;
  int runs = 0;
  auto action = [&]() -> Result<void> {
    ++runs;
    return Ok();
  };
  auto refused = guard.ResetReloading(path, kLimit, "test state", store.Parser(), logs.Func(), action);
  EXPECT_TRUE(errors::Is(refused.error(), ErrStateFileKept));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(logs.records.size(), 1u);

  // Removing the entry lifts the refusal; removing nothing also counts.
  ASSERT_TRUE(guard.ResetByRemoving(path).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(guard.Writable().has_value());
  ASSERT_TRUE(guard.ResetByRemoving(path).has_value());
  ASSERT_TRUE(guard.ResetReloading(path, kLimit, "test state", store.Parser(), logs.Func(), action).has_value());
  EXPECT_EQ(runs, 1);

  // A removal that fails restores the refusal.
  fs::create_directories(path / "inside");
  ASSERT_TRUE(guard.Load(path, kLimit, "test state", store.Parser()).kept.has_value());
  EXPECT_FALSE(guard.ResetByRemoving(path).has_value());
  EXPECT_TRUE(errors::Is(guard.Writable().error(), ErrStateFileKept));
}

TEST(StateFileGuard, QuarantineNames) {
  const struct {
    const char* name;
    int slots;
    bool quarantine;
  } cases[] = {
      {"state.json.corrupt", 3, true},   {"state.json.corrupt.1", 3, true}, {"state.json.corrupt.2", 3, true},
      {"state.json.corrupt.3", 3, false}, {".corrupt", 3, false},          {"state.json.corrupt.2", 2, false},
      {"state.json", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStateFileQuarantineName(c.name, c.slots), c.quarantine);
  }
}

TEST(RestoreOnError, RollsBackUnlessTheWriteWasPublished) {
  TempHome home;
  const fs::path path = home.Write("state.json", "{}");
  const struct {
    const char* name;
    AtomicWriteOptions options;
    bool restored;
  } cases[] = {
      {"rename failed", {.rename = [](const fs::path&, const fs::path&) -> Result<void> { return Fail("busy"); }},
       true},
      {"flush failed after publishing",
       {.fsync = true, .sync_parent = [](const fs::path&) -> Result<void> { return Fail("flush failed"); }}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> state = {{"a", 1}};
    auto result = RestoreOnError(
        state, [](const auto& s) { return s; },
        [&]() -> Result<void> {
          state["b"] = 2;
          return AtomicWrite(path, R"({"a":1,"b":2})", c.options);
        });
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(state.contains("b"), !c.restored);
    EXPECT_EQ(TempHome::Read(path), c.restored ? "{}" : R"({"a":1,"b":2})");
  }
}

}  // namespace
}  // namespace zolt::fsio
