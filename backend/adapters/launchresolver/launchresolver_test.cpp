#include "backend/adapters/launchresolver/launchresolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/singleinstance/singleinstance.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sha256/sha256.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::launchresolver {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::ChildProcess;
using testsupport::TempHome;

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kClaimed:
      return "claimed";
    case Outcome::kGaveUp:
      return "gave-up";
    case Outcome::kClaimedAfterWaiting:
      return "claimed-after-waiting";
    case Outcome::kHandedOff:
      return "handed-off";
  }
  return "?";
}

// One line to stdout in one write, so lines of two threads never interleave.
void Say(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());  // The parent reads it or the test fails there.
}

// A launch as the program's entry makes it: waits for "go" on stdin, resolves,
// and when it owns the launch sets up the receiving side and reports every
// hand-off until stdin ends. Args: agent home, wait ms, poll ms, answer ms,
// then the launch's own arguments.
ZOLT_CHILD_ROUTINE(Launch) {
  std::string go;
  std::getline(std::cin, go);
  const fs::path agent_home = args.at(0);
  const Timing timing{.wait = milliseconds(std::stoi(args.at(1))),
                      .poll = milliseconds(std::stoi(args.at(2))),
                      .answer_timeout = milliseconds(std::stoi(args.at(3))),
                      .hand_off_timeout = milliseconds(5000)};
  const std::vector<std::string> own_args(args.begin() + 4, args.end());
  auto dir = singleinstance::ChannelDirectory(agent_home);
  if (!dir) {
    Say("error " + dir.error().Text());
    return 3;
  }
  const std::string id = AgentRootID(agent_home);
  Resolver resolver(*dir, own_args, timing);
  const Outcome outcome = resolver.ResolveLaunch(id, false);
  Say(std::string("outcome ") + OutcomeName(outcome));
  if (outcome == Outcome::kHandedOff || outcome == Outcome::kGaveUp) return 0;
  singleinstance::SetupResult setup = singleinstance::SetupSingleInstance(
      *dir,
      {.unique_id = id,
       .on_second_instance_launch =
           [](singleinstance::SecondInstanceData data) {
             Say("received " + singleinstance::EncodeSecondInstanceData(data));
           }},
      own_args);
  Say(setup.outcome == singleinstance::SetupOutcome::kReceiving ? "setup receiving" : "setup other");
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

constexpr testsupport::SpawnOptions kPiped{.pipe_stdin = true, .capture_stdout = true};

ChildProcess StartLaunch(const fs::path& agent_home, const std::vector<std::string>& own_args,
                         milliseconds wait = milliseconds(30'000), milliseconds answer = milliseconds(5000)) {
  std::vector<std::string> args = {agent_home.string(), std::to_string(wait.count()), "10",
                                   std::to_string(answer.count())};
  args.insert(args.end(), own_args.begin(), own_args.end());
  auto child = testsupport::SpawnChildRoutine("Launch", args, kPiped);
  EXPECT_TRUE(child.has_value()) << child.error().Text();
  return std::move(*child);
}

void Go(ChildProcess& child) { ASSERT_TRUE(child.WriteStdin("go\n").has_value()); }

std::string Line(ChildProcess& child) {
  auto line = child.ReadStdoutLine();
  EXPECT_TRUE(line.has_value()) << line.error().Text();
  return line.value_or("");
}

std::string Received(const std::vector<std::string>& args) {
  return "received " + singleinstance::EncodeSecondInstanceData({args, fs::current_path().string()});
}

// Ends an owner launch by closing its stdin; expects a clean exit.
void EndOwner(ChildProcess& owner) {
  owner.CloseStdin();
  auto status = owner.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->Text();
}

void ExpectExitZero(ChildProcess& child) {
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->Text();
}

TEST(AgentRootID, DefaultHomeGetsTheBaseIdOthersTheirDigest) {
  TempHome home;  // Its agent home is the default one: $HOME/.zolt/agent.
  const fs::path other = home.root() / "other";
  fs::create_directories(other);
  fs::create_directory_symlink(other, home.root() / "link");
  const std::string other_id = std::string(kBaseID) + ".agent-" +
                               sha256::Sha256Hex(fs::canonical(other).string()).substr(0, 32);
  const struct {
    const char* name;
    fs::path agent_home;
    std::string want;
  } cases[] = {
      {"default", home.agent_home(), std::string(kBaseID)},
      {"default with a trailing dot", home.agent_home() / ".", std::string(kBaseID)},
      {"another home", other, other_id},
      {"another home through a link", home.root() / "link", other_id},
      {"another home, relative", fs::relative(other), other_id},
      {"missing home", home.root() / "missing", std::string(kBaseID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentRootID(c.agent_home), c.want);
  }
  const std::string failing = AgentRootID(other, [](const fs::path&) -> Result<AgentDirIdentity> {
    return Fail("cannot resolve");
  });
  EXPECT_EQ(failing, kBaseID);
  EXPECT_EQ(other_id.size(), kBaseID.size() + 7 + 32);
}

TEST(AgentDirLockIdentity, DefaultComparedAfterResolvingBoth) {
  TempHome home;
  fs::create_directory_symlink(home.agent_home(), home.root() / "agent-link");
  const struct {
    const char* name;
    fs::path path;
    bool ok;
    bool is_default;
  } cases[] = {
      {"default", home.agent_home(), true, true},
      {"default through a link", home.root() / "agent-link", true, true},
      {"another", home.root(), true, false},
      {"missing", home.root() / "missing", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = AgentDirLockIdentity(c.path);
    ASSERT_EQ(identity.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(identity->is_default, c.is_default);
      EXPECT_EQ(identity->canonical_dir, fs::canonical(c.path));
    }
  }
}

TEST(ResolveLaunch, TwoLaunchesAtOnceOnOneHomeMakeExactlyOneOwner) {
  TempHome home;
  fs::create_directory_symlink(home.agent_home(), home.root() / "agent-link");
  const struct {
    const char* name;
    bool runtime_dir;
    bool second_through_link;
  } cases[] = {
      {"runtime directory, same path", true, false},
      {"agent home, same path", false, false},
      {"runtime directory, through a link", true, true},
      {"agent home, through a link", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR",
                               c.runtime_dir ? std::optional(home.root().string()) : std::nullopt);
    const fs::path second_home = c.second_through_link ? home.root() / "agent-link" : home.agent_home();
    ChildProcess a = StartLaunch(home.agent_home(), {"--from", "a"});
    ChildProcess b = StartLaunch(second_home, {"--from", "b"});
    Go(a);
    Go(b);
    const std::string first_a = Line(a);
    const std::string first_b = Line(b);
    const bool a_owns = first_a == "outcome claimed";
    ChildProcess& owner = a_owns ? a : b;
    ChildProcess& other = a_owns ? b : a;
    EXPECT_EQ(a_owns ? first_b : first_a, "outcome handed-off") << first_a << " / " << first_b;
    EXPECT_EQ(a_owns ? first_a : first_b, "outcome claimed") << first_a << " / " << first_b;
    EXPECT_EQ(Line(owner), "setup receiving");
    EXPECT_EQ(Line(owner), Received({"--from", a_owns ? "b" : "a"}));
    ExpectExitZero(other);
    EndOwner(owner);
  }
}

TEST(ResolveLaunch, TwoHomesBothOwn) {
  TempHome home;
  const fs::path other = home.root() / "other-agent";
  fs::create_directories(other);
  for (const bool runtime_dir : {true, false}) {
    SCOPED_TRACE(runtime_dir ? "runtime directory" : "agent home");
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR", runtime_dir ? std::optional(home.root().string()) : std::nullopt);
    ChildProcess a = StartLaunch(home.agent_home(), {"a"});
    ChildProcess b = StartLaunch(other, {"b"});
    Go(a);
    Go(b);
    EXPECT_EQ(Line(a), "outcome claimed");
    EXPECT_EQ(Line(b), "outcome claimed");
    EXPECT_EQ(Line(a), "setup receiving");
    EXPECT_EQ(Line(b), "setup receiving");
    EndOwner(a);
    EndOwner(b);
  }
}

TEST(ResolveLaunch, StoppedOwnerMakesTheNextLaunchGiveUpAtTheWait) {
  TempHome home;
  ChildProcess owner = StartLaunch(home.agent_home(), {});
  Go(owner);
  ASSERT_EQ(Line(owner), "outcome claimed");
  ASSERT_EQ(Line(owner), "setup receiving");
  ASSERT_TRUE(owner.Kill(SIGSTOP).has_value());

  constexpr milliseconds kWait{1000};
  const auto start = std::chrono::steady_clock::now();
  ChildProcess late = StartLaunch(home.agent_home(), {"late"}, kWait, milliseconds(100));
  Go(late);
  EXPECT_EQ(Line(late), "outcome gave-up");
  ExpectExitZero(late);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);

  // Once running again the owner never saw the launch that gave up.
  ASSERT_TRUE(owner.Kill(SIGCONT).has_value());
  owner.CloseStdin();
  auto rest = owner.ReadStdout();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->find("received"), std::string::npos) << *rest;
  ExpectExitZero(owner);
}

TEST(ResolveLaunch, KilledOwnerLetsTheNextLaunchClaimAtOnce) {
  TempHome home;
  ChildProcess owner = StartLaunch(home.agent_home(), {});
  Go(owner);
  ASSERT_EQ(Line(owner), "outcome claimed");
  ASSERT_EQ(Line(owner), "setup receiving");
  ASSERT_TRUE(owner.Kill(SIGKILL).has_value());
  auto killed = owner.Wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);

  ChildProcess next = StartLaunch(home.agent_home(), {});
  Go(next);
  EXPECT_EQ(Line(next), "outcome claimed");
  EXPECT_EQ(Line(next), "setup receiving");
  ChildProcess third = StartLaunch(home.agent_home(), {"third"});
  Go(third);
  EXPECT_EQ(Line(third), "outcome handed-off");
  EXPECT_EQ(Line(next), Received({"third"}));
  ExpectExitZero(third);
  EndOwner(next);
}

class ResolveLaunchLog : public applog::CapturedLogTest {};

TEST_F(ResolveLaunchLog, SecondResolutionOfTheOwnerIsClaimedAtOnce) {
  TempHome home;
  Resolver resolver(home.agent_home(), {}, {.wait = milliseconds(0)});
  EXPECT_EQ(resolver.ResolveLaunch("app.one", false), Outcome::kClaimed);
  EXPECT_EQ(resolver.ResolveLaunch("app.one", true), Outcome::kClaimed);
  EXPECT_EQ(sink_.All(), "");
}

TEST_F(ResolveLaunchLog, BusyClaimGivesUpWithTheWarning) {
  TempHome home;
  Resolver owner(home.agent_home(), {});
  ASSERT_TRUE(owner.ClaimLaunch("app.one"));
  Resolver late(home.agent_home(), {"x"}, {.wait = milliseconds(100), .poll = milliseconds(10)});
  EXPECT_EQ(late.Probe("app.one"), ProbeResult::kBusy);
  EXPECT_EQ(late.ResolveLaunch("app.one", true), Outcome::kGaveUp);
  EXPECT_EQ(sink_.All(),
            "2024/03/05 07:08:09 [be][warn] app: another Zolt instance holds the single-instance lock and never "
            "took this launch; exiting booted=true handoff_attempts=0 last_handoff_err=none\n");
}

TEST_F(ResolveLaunchLog, HandOffWithoutAnswerCountsAsHandedOffUnconfirmed) {
  TempHome home;
  std::mutex mu;
  std::condition_variable changed;
  int delivered = 0;
  bool release = false;
  singleinstance::SetupResult setup = singleinstance::SetupSingleInstance(
      home.agent_home(),
      {.unique_id = "app.one",
       .on_second_instance_launch =
           [&](singleinstance::SecondInstanceData) {
             std::unique_lock guard(mu);
             ++delivered;
             changed.notify_all();
             changed.wait(guard, [&] { return release; });
           }},
      {});
  ASSERT_EQ(setup.outcome, singleinstance::SetupOutcome::kReceiving);
  Resolver launch(home.agent_home(), {"x"}, {.wait = milliseconds(30'000), .hand_off_timeout = milliseconds(30'000)});
  // One record in the callback, one in the queue's slot: the next sender
  // gets no acknowledgement.
  ASSERT_EQ(launch.ResolveLaunch("app.one", false), Outcome::kHandedOff);
  {
    std::unique_lock guard(mu);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return delivered == 1; }));
  }
  ASSERT_EQ(launch.ResolveLaunch("app.one", false), Outcome::kHandedOff);
  const std::size_t before = sink_.All().size();
  Resolver hurried(home.agent_home(), {"x"}, {.wait = milliseconds(30'000), .hand_off_timeout = milliseconds(200)});
  EXPECT_EQ(hurried.ResolveLaunch("app.one", false), Outcome::kHandedOff);
  EXPECT_EQ(sink_.All().substr(before),
            "2024/03/05 07:08:09 [be][info] app: handed this launch to the running Zolt instance; exiting "
            "booted=false attempts=1 unconfirmed=true\n");
  {
    const std::lock_guard guard(mu);
    release = true;
    changed.notify_all();
  }
}

}  // namespace
}  // namespace zolt::launchresolver
