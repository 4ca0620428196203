#include "backend/primitives/settingslock/settingslock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::settingslock {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

constexpr std::int64_t kLimit = 1 << 20;

fs::path Journal(const fs::path& path) { return path.string() + ".rewrite"; }
fs::path Backup(const fs::path& path) { return path.string() + ".bak"; }

std::string ReadAll(const fs::path& path) { return TempHome::Read(path).value_or("<unreadable>"); }

MutateFunc NoChange(std::optional<std::string>* seen = nullptr) {
  return [seen](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    if (seen) *seen = current;
    return std::nullopt;
  };
}

MutateFunc Set(std::string content) {
  return [content](const std::optional<std::string>&) -> Result<std::optional<std::string>> { return content; };
}

bool LockBusy(const Error& err) { return errors::Is(err, filelock::ErrHeld); }

// The names in `dir`, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Rewrites args[0] until args[1] transactions went through, retrying while
// another writer holds the file.
ZOLT_CHILD_ROUTINE(IncrementSettings) {
  const fs::path path = args.at(0);
  const int count = std::stoi(args.at(1));
  for (int done = 0; done < count;) {
    auto result = Rewrite(path, kLimit, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
      nlohmann::json root = current && !current->empty() ? nlohmann::json::parse(*current) : nlohmann::json::object();
      root["counter"] = root.value("counter", 0) + 1;
      return root.dump(2) + "\n";
    });
    if (result) {
      if (++done == 1) testsupport::AnnounceForTest("counted");
    } else if (!LockBusy(result.error())) {
      std::fprintf(stderr, "increment failed: %s\n", result.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}

// Rewrites args[0] to args[1], pausing right after the file was emptied for
// the rewrite until a byte arrives on stdin (or the routine is killed).
ZOLT_CHILD_ROUTINE(RewritePausedWhenEmptied) {
  TruncatedHookForTest hook([] {
    testsupport::AnnounceForTest("emptied");
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) std::_Exit(3);
  });
  auto result = Rewrite(args.at(0), kLimit, Set(args.at(1)));
  if (!result) {
    std::fprintf(stderr, "rewrite failed: %s\n", result.error().Text().c_str());
    return 1;
  }
  return 0;
}

// Rewrites args[0] to args[1], stopping for good once the journal's temporary
// file holds the new content, right before it is renamed into place.
ZOLT_CHILD_ROUTINE(RewriteStoppedWritingTheJournal) {
  const std::string journal_temps = args.at(0) + ".rewrite.tmp.";
  fsretry::FaultForTest stop([&](std::string_view op, const std::string& from) -> std::optional<Error> {
    if (op == "rename" && from.starts_with(journal_temps)) {
      testsupport::AnnounceForTest("journal-temp-written");
      testsupport::BlockUntilKilled();
    }
    return std::nullopt;
  });
  auto result = Rewrite(args.at(0), kLimit, Set(args.at(1)));
  std::fprintf(stderr, "rewrite was not stopped: %s\n", result ? "ok" : result.error().Text().c_str());
  return 1;
}

// Starts RewritePausedWhenEmptied and waits until it paused.
Result<testsupport::ChildProcess> StartPausedRewrite(const fs::path& path, const std::string& next) {
  auto child = TRY(testsupport::SpawnChildRoutine("RewritePausedWhenEmptied", {path.string(), next},
                                                  {.pipe_stdin = true}));
  TRY(child.WaitAnnouncement("emptied"));
  return child;
}

Result<testsupport::ChildProcess> StartIncrements(const fs::path& path, int count) {
  return testsupport::SpawnChildRoutine("IncrementSettings", {path.string(), std::to_string(count)});
}

TEST(SettingsTransaction, TwoProcessesCountToExactlyFourHundred) {
  TempHome home;
  const fs::path path = home.agent_home() / "settings.json";
  constexpr int kPerProcess = 200;
  auto first = StartIncrements(path, kPerProcess);
  auto second = StartIncrements(path, kPerProcess);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  for (auto* child : {&*first, &*second}) {
    auto status = child->Wait();
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->code, 0) << status->Text();
  }

  const nlohmann::json root = nlohmann::json::parse(ReadAll(path));
  EXPECT_EQ(root.value("counter", -1), 2 * kPerProcess);
  EXPECT_EQ(Names(path.parent_path()), std::vector<std::string>{"settings.json"}) << "journal or temp file left";
}

TEST(SettingsTransaction, RewriteKilledAfterEmptyingIsRecoveredByTheNext) {
  TempHome home;
  const fs::path path = home.Write("settings.json", "{\"counter\": 1}\n");
  const std::string next = "{\"counter\": 2, \"written\": \"by the killed writer\"}\n";
  auto child = StartPausedRewrite(path, next);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(child->Kill());
  ASSERT_TRUE(child->Wait());

  ASSERT_EQ(ReadAll(path), "") << "killed between emptying and writing";
  ASSERT_EQ(ReadAll(Journal(path)), next);
  auto read = ReadLocked(path, kLimit, "settings.json");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, next) << "a reader sees what the next transaction restores";

  std::optional<std::string> seen;
  ASSERT_TRUE(Rewrite(path, kLimit, NoChange(&seen)));
  EXPECT_EQ(seen, next);
  EXPECT_EQ(ReadAll(path), next);
  EXPECT_FALSE(fs::exists(Journal(path)));
}

TEST(SettingsTransaction, RewriteKilledWritingTheJournalLeavesNoTempAfterTheNext) {
  TempHome home;
  const std::string old = "{\"counter\": 1}\n";
  const std::string next = "{\"counter\": 2}\n";
  const fs::path path = home.Write("settings.json", old);
  auto child = testsupport::SpawnChildRoutine("RewriteStoppedWritingTheJournal", {path.string(), next});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("journal-temp-written"));
  ASSERT_TRUE(child->Kill());
  auto status = child->Wait();
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_EQ(status->signal, SIGKILL) << status->Text();

  const std::vector<std::string> left = Names(home.agent_home());
  ASSERT_EQ(left.size(), 2u) << "the killed writer's journal temporary";
  ASSERT_TRUE(left[1].starts_with("settings.json.rewrite.tmp.")) << left[1];
  EXPECT_EQ(ReadAll(home.agent_home() / left[1]), next);

  ASSERT_TRUE(Rewrite(path, kLimit, NoChange()));
  EXPECT_EQ(ReadAll(path), old) << "killed before the file was touched";
  EXPECT_EQ(Names(home.agent_home()), std::vector<std::string>{"settings.json"});
}

// Writers are killed wherever they happen to be, again and again: each is
// killed as soon as its successor finished a first transaction, so at a moment
// that has nothing to do with where it is in its own (waiting for the lock,
// reading, journalling or rewriting).
TEST(SettingsTransaction, WritersKilledAtRandomLeaveNothingAfterTheNext) {
  TempHome home;
  const fs::path path = home.agent_home() / "settings.json";
  constexpr int kUntilKilled = 1'000'000'000;
  constexpr int kKills = 30;
  auto older = StartIncrements(path, kUntilKilled);
  ASSERT_TRUE(older) << older.error().Text();
  ASSERT_TRUE(older->WaitAnnouncement("counted"));
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    auto fresh = StartIncrements(path, kUntilKilled);
    ASSERT_TRUE(fresh) << fresh.error().Text();
    ASSERT_TRUE(fresh->WaitAnnouncement("counted"));
    ASSERT_TRUE(older->Kill());
    auto status = older->Wait();
    ASSERT_TRUE(status) << status.error().Text();
    ASSERT_EQ(status->signal, SIGKILL) << status->Text();
    older = std::move(fresh);
  }
  ASSERT_TRUE(older->Kill());
  ASSERT_TRUE(older->Wait());

  ASSERT_TRUE(Rewrite(path, kLimit, NoChange()));
  EXPECT_EQ(Names(home.agent_home()), std::vector<std::string>{"settings.json"}) << "journal or temp file left";
  // Every writer finished at least one increment before it was killed, and a
  // finished increment is never lost.
  const nlohmann::json root = nlohmann::json::parse(ReadAll(path));
  EXPECT_GE(root.value("counter", -1), kKills + 1);
}

TEST(SettingsTransaction, NextTransactionRemovesStaleJournalTemps) {
  const std::vector<std::string> stale = {
      "settings.json.rewrite.tmp.0123456789abcdef",
      "settings.json.rewrite.tmp.fedcba9876543210",
  };
  // Temporaries of other writes, and names that only look alike.
  const std::vector<std::string> kept = {
      "other.json.rewrite.tmp.0123456789abcdef",  // Another settings file's journal.
      "settings.json.bak.tmp.0123456789abcdef",   // The backup's.
      "settings.json.tmp.0123456789abcdef",       // An atomic write of the file itself.
      "settings.json.rewrite.tmp",                // Fixed and unique temporaries.
      "settings.json.rewrite.tmp.0123456789",
      "settings.json.rewrite.tmp.0123456789ABCDEF",
      "settings.json.rewrite.tmp.0123456789abcde",
      "settings.json.rewrite.tmp.0123456789abcdef.keep",
      "xsettings.json.rewrite.tmp.0123456789abcdef",
  };
  const struct {
    const char* name;
    std::function<Result<void>(const fs::path&)> run;
    std::vector<std::string> also_left;
  } transactions[] = {
      {"rewrite", [](const fs::path& path) { return Rewrite(path, kLimit, Set("{\"a\": 2}")); }, {"settings.json"}},
      {"rewrite without change", [](const fs::path& path) { return Rewrite(path, kLimit, NoChange()); },
       {"settings.json"}},
      {"edit",
       [](const fs::path& path) {
         return Edit(path, kLimit, [](const std::string&) -> Result<std::optional<std::string>> {
           return std::string("{}");
         });
       },
       {"settings.json"}},
      {"reset",
       [](const fs::path& path) -> Result<void> {
         ResetResult reset = Reset(path, kLimit, [](const std::string&) -> Result<std::string> {
           return std::string("{}");
         });
         if (reset.err) return Fail(*reset.err);
         return Ok();
       },
       {"settings.json", "settings.json.bak"}},
      {"remove", [](const fs::path& path) { return Remove(path); }, {}},
  };
  for (const auto& t : transactions) {
    SCOPED_TRACE(t.name);
    TempHome home;
    const fs::path path = home.Write("settings.json", "{\"a\": 1}");
    for (const auto& name : stale) home.Write(name, "{\"a\": \"from a killed writer\"}");
    for (const auto& name : kept) home.Write(name, "{\"a\": \"not the journal's\"}");
    auto result = t.run(path);
    ASSERT_TRUE(result) << result.error().Text();

    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), t.also_left.begin(), t.also_left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(home.agent_home()), expected);
  }
}

TEST(SettingsTransaction, RecoversWhatAnInterruptedWriteLeft) {
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> journal;
    std::optional<std::string> mutate_sees;  // Unset: mutate is not reached.
    std::string file_after;
    bool journal_after;
    bool not_object;
  } cases[] = {
      {"empty file and journal", "", "{\"a\": 2}", "{\"a\": 2}", "{\"a\": 2}", false, false},
      {"cut-off file and journal", "{\"a\": ", "{\"a\": 2}", "{\"a\": 2}", "{\"a\": 2}", false, false},
      {"blank file and journal", " \n", "{\"a\": 2}", "{\"a\": 2}", "{\"a\": 2}", false, false},
      {"garbage tail", "{\"b\": 1, \"a\": 2}ld\": 3}\n", std::nullopt, "{\n  \"a\": 2,\n  \"b\": 1\n}\n",
       "{\n  \"a\": 2,\n  \"b\": 1\n}\n", false, false},
      {"stale journal beside a valid file", "{\"a\": 1}", "{\"a\": 2}", "{\"a\": 1}", "{\"a\": 1}", false, false},
      {"unusable journal beside an empty file", "", "{\"a\": ", "", "", false, false},
      {"null without journal", "null", std::nullopt, "null", "null", false, false},
      {"null with journal", "null", "{\"a\": 2}", "{\"a\": 2}", "{\"a\": 2}", false, false},
      {"two objects", "{\"a\": 1}{\"b\": 2}", std::nullopt, std::nullopt, "{\"a\": 1}{\"b\": 2}", false, true},
      {"an array", "[1, 2]", std::nullopt, std::nullopt, "[1, 2]", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("settings.json", c.file);
    if (c.journal) home.Write("settings.json.rewrite", *c.journal);
    std::optional<std::string> seen;
    auto result = Rewrite(path, kLimit, NoChange(&seen));
    if (c.not_object) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(errors::Is(result.error(), ErrSettingsNotObject));
      EXPECT_EQ(result.error().Text(), "settings.json is not a valid JSON object; refusing to overwrite it");
    } else {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(seen, c.mutate_sees);
    }
    EXPECT_EQ(ReadAll(path), c.file_after);
    EXPECT_EQ(fs::exists(Journal(path)), c.journal_after);
  }
}

TEST(SettingsTransaction, RewriteOfAMissingFile) {
  TempHome home;
  const fs::path dir = home.agent_home() / "new" / "deeper";
  const fs::path path = dir / "settings.json";
  std::optional<std::string> seen = "not called";
  ASSERT_TRUE(Rewrite(path, kLimit, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    seen = current;
    return std::string("{\"fresh\": true}");
  }));
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(ReadAll(path), "{\"fresh\": true}");
  EXPECT_FALSE(fs::exists(Journal(path)));
  struct stat info = {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path untouched = home.agent_home() / "other" / "settings.json";
  ASSERT_TRUE(Rewrite(untouched, kLimit, NoChange(&seen)));
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(ReadAll(untouched), "") << "the lock's empty file stays, nothing published";
}

TEST(SettingsTransaction, RefusalsLeaveTheFileAlone) {
  const std::string old = "{\"keep\": 1}";
  const Error mine = errors::New("caller refused");
  const struct {
    const char* name;
    MutateFunc mutate;
    std::int64_t limit;
    std::string text;
  } cases[] = {
      {"invalid root", Set("[1]"), kLimit, "settings transaction produced an invalid root"},
      {"null root", Set("null"), kLimit, "settings transaction produced an invalid root"},
      {"one byte over the limit", Set("{\"k\": \"12345\"}"), 13, "settings.json exceeds 13 bytes"},
      {"file over the limit", Set("{}"), 10, "settings.json exceeds 10 bytes"},
      {"callback error", [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
         return Fail(mine);
       }, kLimit, "caller refused"},
      {"no mutate", nullptr, kLimit, "invalid settings transaction"},
      {"no limit", Set("{}"), 0, "invalid settings transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("settings.json", old);
    auto result = Rewrite(path, c.limit, c.mutate);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ(ReadAll(path), old);
    EXPECT_FALSE(fs::exists(Journal(path)));
  }
  TempHome home;
  const fs::path path = home.Write("settings.json", old);
  auto callback = Rewrite(path, kLimit, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    return Fail(mine);
  });
  ASSERT_FALSE(callback);
  EXPECT_TRUE(callback.error().SameAs(mine)) << "callback errors come back unchanged";
  auto no_commit = RewriteOwned(path, kLimit, Set("{}"), nullptr);
  ASSERT_FALSE(no_commit);
  EXPECT_EQ(no_commit.error().Text(), "invalid settings transaction");
}

TEST(SettingsTransaction, ContentOfExactlyTheLimitIsAccepted) {
  TempHome home;
  const fs::path path = home.agent_home() / "settings.json";
  const std::string exact = "{\"k\": \"1234\"}";  // 13 bytes.
  ASSERT_TRUE(Rewrite(path, 13, Set(exact)));
  EXPECT_EQ(ReadAll(path), exact);
}

TEST(SettingsTransaction, CommitRunsThePublication) {
  TempHome home;
  const fs::path path = home.Write("settings.json", "{}");
  int commits = 0;
  const Error refused = errors::New("not the owner any more");
  auto result = RewriteOwned(path, kLimit, Set("{\"a\": 1}"), [&](const Action&) -> Result<void> {
    ++commits;
    return Fail(refused);
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(refused));
  EXPECT_EQ(ReadAll(path), "{}");

  ASSERT_TRUE(RewriteOwned(path, kLimit, Set("{\"a\": 1}"), [&](const Action& action) {
    ++commits;
    return action();
  }));
  EXPECT_EQ(ReadAll(path), "{\"a\": 1}");
  ASSERT_TRUE(RewriteOwned(path, kLimit, NoChange(), [&](const Action& action) {
    ++commits;
    return action();
  }));
  EXPECT_EQ(commits, 3) << "a no-change transaction commits too (it drops the journal)";
}

TEST(SettingsTransaction, PathThatNoLongerNamesTheLockedFileIsRefused) {
  TempHome home;
  const fs::path path = home.Write("settings.json", "{\"a\": 1}");
  const fs::path other = home.Write("replacement.json", "{\"other\": true}");
  auto result = Rewrite(path, kLimit, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    fs::rename(other, path);  // Another writer replaces the file without the lock.
    return std::string("{\"a\": 2}");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "STALE_OWNER_COMMIT: settings path no longer names the locked file");
  EXPECT_EQ(ReadAll(path), "{\"other\": true}");
  EXPECT_FALSE(fs::exists(Journal(path)));
}

TEST(SettingsTransaction, SymlinkIsRefusedBeforeLocking) {
  TempHome home;
  const fs::path target = home.Write("real.json", "{}");
  const fs::path path = home.agent_home() / "settings.json";
  fs::create_symlink(target, path);
  auto rewrite = Rewrite(path, kLimit, Set("{\"a\": 1}"));
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error().Text(), "settings path is a symlink");
  auto read = ReadLocked(path, kLimit, "settings.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "settings path is a symlink");
  EXPECT_EQ(ReadAll(target), "{}");
}

TEST(SettingsTransaction, JournalThatIsALinkFailsTheTransaction) {
  TempHome home;
  const fs::path path = home.Write("settings.json", "");
  const fs::path elsewhere = home.Write("elsewhere.json", "{\"planted\": true}");
  fs::create_symlink(elsewhere, Journal(path));
  auto result = Rewrite(path, kLimit, NoChange());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "settings journal is a symlink");
  EXPECT_EQ(ReadAll(path), "");

  fs::remove(Journal(path));
  home.Write("settings.json.rewrite", "{\"big\": \"" + std::string(64, 'x') + "\"}");
  auto big = Rewrite(path, 32, NoChange());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "settings journal exceeds byte budget");
}

TEST(SettingsTransaction, HeldLockFailsAfterTheWait) {
  TempHome home;
  const fs::path path = home.Write("settings.json", "{}");
  const struct {
    const char* name;
    bool shared;
  } holders[] = {{"a writer", false}, {"a reader", true}};
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    auto holder = h.shared ? filelock::TryAcquireShared(ctx::Context::Background(), path)
                           : filelock::TryAcquire(ctx::Context::Background(), path);
    ASSERT_TRUE(holder);
    auto result = Rewrite(path, kLimit, Set("{\"a\": 1}"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(),
              "acquire filelock " + fs::canonical(path).string() + ": context deadline exceeded");
    EXPECT_TRUE(errors::Is(result.error(), ctx::ErrDeadlineExceeded));
    EXPECT_TRUE(errors::Is(result.error(), filelock::ErrHeld));
    EXPECT_EQ(ReadAll(path), "{}");
  }
}

TEST(SettingsTransaction, Edit) {
  TempHome home;
  const fs::path missing = home.agent_home() / "missing.json";
  auto on_missing = Edit(missing, kLimit, [](const std::string&) -> Result<std::optional<std::string>> {
    return std::string("{}");
  });
  ASSERT_FALSE(on_missing);
  EXPECT_TRUE(errors::Is(on_missing.error(), errors::ErrNotExist));
  EXPECT_FALSE(fs::exists(missing));

  const fs::path path = home.Write("settings.local.json", "not json at all");
  std::string seen;
  ASSERT_TRUE(Edit(path, kLimit, [&](const std::string& current) -> Result<std::optional<std::string>> {
    seen = current;
    return std::string();
  }));
  EXPECT_EQ(seen, "not json at all") << "the raw content, unrepaired";
  EXPECT_EQ(ReadAll(path), "") << "empty content is written as an empty file";

  ASSERT_TRUE(Edit(path, kLimit, [](const std::string&) -> Result<std::optional<std::string>> {
    return std::nullopt;
  }));
  auto over = Edit(path, 4, [](const std::string&) -> Result<std::optional<std::string>> {
    return std::string("12345");
  });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "edited settings exceed 4 bytes");
  auto invalid = Edit(path, 0, [](const std::string&) -> Result<std::optional<std::string>> { return std::nullopt; });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid settings edit");
}

TEST(SettingsTransaction, EditRefusesAFileReplacedBeforeTheLock) {
  TempHome home;
  const fs::path path = home.Write("settings.json", "{\"a\": 1}");
  const fs::path other = home.Write("replacement.json", "{\"other\": true}");
  // The first open of the path happens after Edit looked at its target and
  // before it takes the lock: replace the file right then.
  bool replaced = false;
  fsretry::FaultForTest fault([&](std::string_view op, const std::string& opened) -> std::optional<Error> {
    if (!replaced && op == "open" && opened == path.string()) {
      replaced = true;
      fs::rename(other, path);
    }
    return std::nullopt;
  });
  auto result = Edit(path, kLimit, [](const std::string&) -> Result<std::optional<std::string>> {
    return std::string("{\"edited\": true}");
  });
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "STALE_OWNER_COMMIT: settings editor target changed");
  EXPECT_EQ(ReadAll(path), "{\"other\": true}");
}

TEST(SettingsTransaction, Reset) {
  const std::string replacement = "{\"reset\": true}";
  const struct {
    const char* name;
    std::optional<std::string> file;  // Unset: missing.
    std::optional<std::string> journal;
    std::int64_t limit;
    std::string reset_to;             // Empty: hand back what reset received.
    std::string reset_sees;
    bool backed_up;
    std::string file_after;
  } cases[] = {
      {"two objects are replaced and backed up", "{\"a\": 1}{\"b\": 2}", std::nullopt, kLimit, replacement,
       "{\"a\": 1}{\"b\": 2}", true, replacement},
      {"a valid file", "{\"a\": 1}", std::nullopt, kLimit, replacement, "{\"a\": 1}", true, replacement},
      {"identical content writes nothing", "{\"a\": 1}", std::nullopt, kLimit, "", "{\"a\": 1}", false, "{\"a\": 1}"},
      {"restored body is published without a backup", "", "{\"j\": 1}", kLimit, "", "{\"j\": 1}", false,
       "{\"j\": 1}"},
      {"missing file", std::nullopt, std::nullopt, kLimit, replacement, "", false, replacement},
      {"file over the limit is backed up whole", std::string(40, ' ') + "{}", std::nullopt, 30, replacement, "",
       true, replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.agent_home() / "settings.json";
    if (c.file) home.Write("settings.json", *c.file);
    if (c.journal) home.Write("settings.json.rewrite", *c.journal);
    std::string seen = "not called";
    ResetResult result = Reset(path, c.limit, [&](const std::string& current) -> Result<std::string> {
      seen = current;
      return c.reset_to.empty() ? current : c.reset_to;
    });
    ASSERT_FALSE(result.err) << result.err->Text();
    EXPECT_EQ(seen, c.reset_sees);
    EXPECT_EQ(result.backed_up, c.backed_up);
    EXPECT_EQ(ReadAll(path), c.file_after);
    EXPECT_EQ(fs::exists(Backup(path)), c.backed_up);
    if (c.backed_up) {
      EXPECT_EQ(ReadAll(Backup(path)), *c.file) << "the backup holds the exact old bytes";
    }
    EXPECT_FALSE(fs::exists(Journal(path)));
  }
}

TEST(SettingsTransaction, ResetRefusals) {
  const std::string old = "{\"a\": 1}";
  const Error rename_failed = errors::New("rename refused");
  const struct {
    const char* name;
    ResetFunc reset;
    atomicfile::RenameFunc rename;
    std::int64_t limit;
    std::string text;
  } cases[] = {
      {"invalid root", [](const std::string&) -> Result<std::string> { return std::string("[]"); }, nullptr, kLimit,
       "settings reset produced an invalid root"},
      {"over the limit", [](const std::string&) -> Result<std::string> { return std::string("{\"k\": 1}"); }, nullptr,
       7, "reset settings exceed 7 bytes"},
      {"backup not moved into place",
       [](const std::string&) -> Result<std::string> { return std::string("{}"); },
       [&](const fs::path&, const fs::path&) -> Result<void> { return Fail(rename_failed); }, kLimit, ""},
      {"no reset", nullptr, nullptr, kLimit, "invalid settings reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("settings.json", old);
    ResetResult result = Reset(path, c.limit, c.reset, c.rename);
    ASSERT_TRUE(result.err);
    EXPECT_FALSE(result.backed_up);
    if (!c.text.empty()) {
      EXPECT_EQ(result.err->Text(), c.text);
    } else {
      EXPECT_TRUE(errors::Is(*result.err, rename_failed)) << result.err->Text();
    }
    EXPECT_EQ(ReadAll(path), old);
    EXPECT_FALSE(fs::exists(Backup(path)));
  }
}

TEST(SettingsTransaction, Remove) {
  TempHome home;
  const fs::path no_parent = home.agent_home() / "absent" / "settings.json";
  ASSERT_TRUE(Remove(no_parent));
  EXPECT_FALSE(fs::exists(no_parent.parent_path()));

  const fs::path path = home.Write("settings.json", "{\"a\": 1}");
  home.Write("settings.json.rewrite", "{\"stale\": true}");
  ASSERT_TRUE(Remove(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(Journal(path)));

  ASSERT_TRUE(Remove(path)) << "a missing file in an existing directory";
  EXPECT_EQ(Names(home.agent_home()), std::vector<std::string>{});
}

TEST(SettingsRead, ReaderNeverSeesARewriteHalfDone) {
  TempHome home;
  const std::string old = "{\"counter\": 1}";
  const std::string next = "{\"counter\": 2}";
  const fs::path path = home.Write("settings.json", old);
  auto writer = StartPausedRewrite(path, next);
  ASSERT_TRUE(writer) << writer.error().Text();
  ASSERT_EQ(ReadAll(path), "") << "the writer paused with the file emptied";

  auto during = ReadLocked(path, kLimit, "settings.json");
  ASSERT_FALSE(during) << "read " << during->size() << " bytes of a file being rewritten";
  EXPECT_TRUE(LockBusy(during.error())) << during.error().Text();

  ASSERT_TRUE(writer->WriteStdin("g"));
  auto status = writer->Wait();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->code, 0) << status->Text();
  auto after = ReadLocked(path, kLimit, "settings.json");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, next);
}

TEST(SettingsRead, ReadLocked) {
  TempHome home;
  const fs::path missing = home.agent_home() / "settings.json";
  auto absent = ReadLocked(missing, kLimit, "settings.json");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(errors::Is(absent.error(), errors::ErrNotExist));
  EXPECT_FALSE(fs::exists(missing)) << "a reader creates nothing";

  const fs::path path = home.Write("settings.json", "{\"a\": 1}");
  auto plain = ReadLocked(path, kLimit, "settings.json");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "{\"a\": 1}");

  auto big = ReadLocked(path, 4, "settings.json");
  ASSERT_FALSE(big);
  ASSERT_NE(errors::As<boundedread::TooLargeError>(big.error()), nullptr) << big.error().Text();

  home.Write("settings.json", "{\"a\": 1}{\"b\": 2}");
  auto broken = ReadLocked(path, kLimit, "settings.json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, "{\"a\": 1}{\"b\": 2}") << "what cannot be repaired is returned as it is";

  home.Write("settings.json", "{\"b\": 1, \"a\": 2}garbage");
  auto tail = ReadLocked(path, kLimit, "settings.json");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "{\n  \"a\": 2,\n  \"b\": 1\n}\n");

  auto writer = filelock::TryAcquire(ctx::Context::Background(), path);
  ASSERT_TRUE(writer);
  auto held = ReadLocked(path, kLimit, "settings.json");
  ASSERT_FALSE(held);
  EXPECT_TRUE(errors::Is(held.error(), filelock::ErrHeld));
  ASSERT_TRUE(writer->Close());

  const fs::path dir = home.agent_home() / "dir.json";
  fs::create_directory(dir);
  auto not_file = ReadLocked(dir, kLimit, "settings.json");
  ASSERT_FALSE(not_file);
  EXPECT_TRUE(errors::Is(not_file.error(), datafile::ErrNotDataFile));
}

}  // namespace
}  // namespace zolt::settingslock
