#include "backend/platform/singleinstance/singleinstance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/filelock/filelock.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::singleinstance {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::TempHome;

// Bound on waits for a delivery: far above what a healthy receiver needs.
constexpr milliseconds kDeliveryWait{30'000};

// Collects what the receiver delivers; a test may hold the callback until it
// lets go.
class Inbox {
 public:
  SingleInstanceLock Option(std::string id) {
    return {.unique_id = std::move(id), .on_second_instance_launch = [this](SecondInstanceData data) {
              std::unique_lock guard(mu_);
              received_.push_back(std::move(data));
              changed_.notify_all();
              changed_.wait(guard, [&] { return !holding_; });
            }};
  }
  // Waits until `count` records arrived; returns them all.
  std::vector<SecondInstanceData> WaitFor(std::size_t count) {
    std::unique_lock guard(mu_);
    changed_.wait_for(guard, kDeliveryWait, [&] { return received_.size() >= count; });
    return received_;
  }
  std::vector<SecondInstanceData> Received() {
    const std::lock_guard guard(mu_);
    return received_;
  }
  void Hold() {
    const std::lock_guard guard(mu_);
    holding_ = true;
  }
  void Release() {
    const std::lock_guard guard(mu_);
    holding_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SecondInstanceData> received_;
  bool holding_ = false;
};

std::string CurrentDir() { return fs::current_path().string(); }

std::string Frame(std::uint32_t mark, std::string_view payload) {
  std::string out;
  for (std::uint32_t value : {mark, static_cast<std::uint32_t>(payload.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

// A blocking client connection to `path` (short enough for sun_path), or
// minus the errno of the failed connect.
int ConnectRaw(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int failed = errno;
    ::close(fd);
    return -failed;
  }
  return fd;
}

// Sends `frame` raw and returns how many answer bytes came before the end, or
// minus the errno when no connection was made. A receiver that refuses the peer may close
// before the frame is sent: that is a connection answered with nothing.
ssize_t SendRaw(const fs::path& socket, const std::string& frame) {
  const int fd = ConnectRaw(socket);
  if (fd < 0) return fd;
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char answer[8];
  ssize_t total = 0;
  for (ssize_t n; (n = ::recv(fd, answer, sizeof(answer), 0)) > 0;) total += n;
  ::close(fd);
  return total;
}

TEST(SecondInstanceData, EncodesArgsAlwaysAsAList) {
  const struct {
    const char* name;
    SecondInstanceData data;
    std::string json;
  } cases[] = {
      {"no arguments", {{}, "/work"}, R"({"Args":[],"WorkingDirectory":"/work"})"},
      {"two arguments", {{"a b", "--x=\"1\""}, "/"}, R"({"Args":["a b","--x=\"1\""],"WorkingDirectory":"/"})"},
      {"unreadable directory", {{"a"}, ""}, R"({"Args":["a"],"WorkingDirectory":""})"},
      {"bytes that are not UTF-8", {{"a\xff"}, ""}, "{\"Args\":[\"a\xEF\xBF\xBD\"],\"WorkingDirectory\":\"\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeSecondInstanceData(c.data), c.json);
  }
}

TEST(SecondInstanceData, DecodeTakesOnlySecondInstanceRecords) {
  const struct {
    const char* name;
    std::string json;
    bool ok;
    SecondInstanceData data;
  } cases[] = {
      {"whole record", R"({"Args":["x","y"],"WorkingDirectory":"/d"})", true, {{"x", "y"}, "/d"}},
      {"missing fields", R"({})", true, {}},
      {"null args", R"({"Args":null,"WorkingDirectory":"/d"})", true, {{}, "/d"}},
      {"unknown key", R"({"Args":[],"Other":1})", true, {}},
      {"not JSON", "garbage", false, {}},
      {"truncated", R"({"Args":["x")", false, {}},
      {"not an object", R"(["x"])", false, {}},
      {"args not a list", R"({"Args":"x"})", false, {}},
      {"args holding a number", R"({"Args":[1]})", false, {}},
      {"directory not text", R"({"WorkingDirectory":5})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = DecodeSecondInstanceData(c.json);
    ASSERT_EQ(data.has_value(), c.ok) << (data ? "" : data.error().Text());
    if (c.ok) {
      EXPECT_EQ(*data, c.data);
    }
  }
}

TEST(ChannelDirectory, RuntimeDirectoryWhenSetElseTheAgentHome) {
  TempHome home;
  const fs::path runtime = home.root() / "run";
  fs::create_directories(runtime);
  const struct {
    const char* name;
    std::optional<std::string> xdg;
    std::function<void()> prepare;
    bool ok;
    fs::path want;
  } cases[] = {
      {"unset", std::nullopt, [] {}, true, home.agent_home()},
      {"set, created", runtime.string(), [] {}, true, runtime / "zolt"},
      {"set, too open", runtime.string(), [&] { fs::permissions(runtime / "zolt", fs::perms(0755)); }, true,
       runtime / "zolt"},
      {"set, a link", runtime.string(),
       [&] {
         fs::remove_all(runtime / "zolt");
         fs::create_directory(runtime / "elsewhere");
         fs::create_directory_symlink(runtime / "elsewhere", runtime / "zolt");
       },
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR", c.xdg);
    c.prepare();
    auto dir = ChannelDirectory(home.agent_home());
    ASSERT_EQ(dir.has_value(), c.ok) << (dir ? dir->string() : dir.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(*dir, fs::canonical(c.want));
    struct stat info {};
    ASSERT_EQ(::stat(dir->c_str(), &info), 0);
    if (c.xdg) {
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
  }
}

TEST(SetupSingleInstance, SecondSetupHandsItsArgumentsToTheFirst) {
  TempHome home;
  Inbox inbox;
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"two arguments", {"A", "B"}}, {"no arguments", {}}};
  SetupResult first = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  ASSERT_EQ(first.outcome, SetupOutcome::kReceiving);
  ASSERT_NE(first.receiver, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat((home.agent_home() / "app.one.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupResult second = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), c.args);
    EXPECT_EQ(second.outcome, SetupOutcome::kHandedOff);
    EXPECT_EQ(second.receiver, nullptr);
    const auto received = inbox.WaitFor(++delivered);
    ASSERT_EQ(received.size(), delivered);
    EXPECT_EQ(received.back(), (SecondInstanceData{c.args, CurrentDir()}));
  }
}

TEST(SetupSingleInstance, DifferentIdsDoNotSeeEachOther) {
  TempHome home;
  Inbox inbox;
  SetupResult one = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  SetupResult two = SetupSingleInstance(home.agent_home(), inbox.Option("app.two"), {});
  EXPECT_EQ(one.outcome, SetupOutcome::kReceiving);
  EXPECT_EQ(two.outcome, SetupOutcome::kReceiving);
  EXPECT_TRUE(inbox.Received().empty());
}

TEST(SetupSingleInstance, LockHeldWithoutReceiverGoesOnWithoutChannel) {
  TempHome home;
  Inbox inbox;
  const Channel channel{home.agent_home(), "app.one"};
  auto held = filelock::TryAcquire(ctx::Context::Background(), channel.InstanceLockPath());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(LockHeld(channel));
  EXPECT_FALSE(Answers(channel, milliseconds(500)));
  auto sent = SendHandOff(channel, {{"x"}, "/"}, milliseconds(500));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(errors::Is(sent.error(), ErrReceiverNotFound)) << sent.error().Text();
  SetupResult setup = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {"x"});
  EXPECT_EQ(setup.outcome, SetupOutcome::kNoChannel);
  EXPECT_EQ(setup.receiver, nullptr);
}

TEST(SetupSingleInstance, StaleSocketIsReplacedByTheLockHolder) {
  TempHome home;
  Inbox inbox;
  const Channel channel{home.agent_home(), "app.one"};
  {  // A socket left by an instance that died: bound, then closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, channel.SocketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  EXPECT_FALSE(LockHeld(channel));
  auto stale = SendHandOff(channel, {{"x"}, "/"}, milliseconds(500));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(errors::Is(stale.error(), ErrReceiverNotFound)) << stale.error().Text();

  SetupResult setup = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  ASSERT_EQ(setup.outcome, SetupOutcome::kReceiving);
  EXPECT_TRUE(LockHeld(channel));
  EXPECT_TRUE(Answers(channel, milliseconds(5000)));
  ASSERT_TRUE(SendHandOff(channel, {{"x"}, "/"}, milliseconds(5000)).has_value());
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST(SetupSingleInstance, EndingTheReceiverFreesTheChannel) {
  TempHome home;
  Inbox inbox;
  const Channel channel{home.agent_home(), "app.one"};
  SetupResult first = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  ASSERT_EQ(first.outcome, SetupOutcome::kReceiving);
  first.receiver.reset();
  EXPECT_FALSE(LockHeld(channel));
  EXPECT_FALSE(fs::exists(channel.SocketPath()));
  SetupResult next = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  EXPECT_EQ(next.outcome, SetupOutcome::kReceiving);
}

TEST(SetupSingleInstance, DirectoryLongerThanASocketAddressWorks) {
  TempHome home;
  Inbox inbox;
  fs::path deep = home.root();
  while (deep.string().size() < 2 * sizeof(sockaddr_un::sun_path)) deep /= "a-rather-long-directory-name";
  fs::create_directories(deep);
  const Channel channel{deep, "app.one"};
  SetupResult setup = SetupSingleInstance(deep, inbox.Option("app.one"), {});
  ASSERT_EQ(setup.outcome, SetupOutcome::kReceiving);
  EXPECT_TRUE(Answers(channel, milliseconds(5000)));
  SetupResult second = SetupSingleInstance(deep, inbox.Option("app.one"), {"x"});
  EXPECT_EQ(second.outcome, SetupOutcome::kHandedOff);
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

class ReceiverRequests : public applog::CapturedLogTest {};

TEST_F(ReceiverRequests, OnlyWellFormedHandOffsAreDelivered) {
  TempHome home;
  Inbox inbox;
  const Channel channel{home.agent_home(), "app.one"};
  SetupResult setup = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  ASSERT_EQ(setup.outcome, SetupOutcome::kReceiving);
  const struct {
    const char* name;
    std::string frame;
    ssize_t answer_bytes;
    bool delivered;
    const char* log;
  } cases[] = {
      {"ping", Frame(0, ""), 1, false, nullptr},
      {"hand-off", Frame(kHandOffMark, R"({"Args":["ok"],"WorkingDirectory":"/w"})"), 1, true, nullptr},
      {"garbage hand-off", Frame(kHandOffMark, "garbage"), 1, false, "hand-off dropped"},
      {"other mark", Frame(7, R"({"Args":["no"],"WorkingDirectory":"/w"})"), 1, false, nullptr},
      {"payload above the limit", Frame(kHandOffMark, "") .substr(0, 4) + std::string("\x7f\xff\xff\xff", 4), 0,
       false, "payload too large"},
      {"truncated request", Frame(kHandOffMark, "").substr(0, 6), 0, false, "request dropped"},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t log_before = sink_.All().size();
    EXPECT_EQ(SendRaw(channel.SocketPath(), c.frame), c.answer_bytes);
    if (c.delivered) ++delivered;
    // The receiver takes one connection at a time, so a hand-off sent now is
    // delivered only after the request above was dealt with.
    ASSERT_TRUE(SendHandOff(channel, {{"marker"}, "/"}, milliseconds(5000)).has_value());
    ++delivered;
    const auto received = inbox.WaitFor(delivered);
    ASSERT_EQ(received.size(), delivered);
    EXPECT_EQ(received.back(), (SecondInstanceData{{"marker"}, "/"}));
    if (c.delivered) {
      EXPECT_EQ(received[delivered - 2], (SecondInstanceData{{"ok"}, "/w"}));
    }
    const std::string log = sink_.All().substr(log_before);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
    }
  }
}

TEST(Receiver, SilentPeerDoesNotStallTheReceiver) {
  TempHome home;
  Inbox inbox;
  const Channel channel{home.agent_home(), "app.one"};
  SetupResult setup = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {},
                                    {.read_timeout = milliseconds(100)});
  ASSERT_EQ(setup.outcome, SetupOutcome::kReceiving);
  const int silent = ConnectRaw(channel.SocketPath());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(SendHandOff(channel, {{"after"}, "/"}, milliseconds(30'000)).has_value());
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
  ::close(silent);
}

TEST(Receiver, SlowCallbackLeavesTheLastSenderUnconfirmedYetDelivered) {
  TempHome home;
  Inbox inbox;
  const Channel channel{home.agent_home(), "app.one"};
  SetupResult setup = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  ASSERT_EQ(setup.outcome, SetupOutcome::kReceiving);
  inbox.Hold();
  // The first is in the callback, the second waits in the queue's slot.
  ASSERT_TRUE(SendHandOff(channel, {{"1"}, "/"}, milliseconds(30'000)).has_value());
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);
  ASSERT_TRUE(SendHandOff(channel, {{"2"}, "/"}, milliseconds(30'000)).has_value());
  auto third = SendHandOff(channel, {{"3"}, "/"}, milliseconds(200));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(errors::Is(third.error(), ErrHandOffTimedOut)) << third.error().Text();
  EXPECT_EQ(third.error().Text(), "handoff timed out; delivery unconfirmed");
  inbox.Release();
  const auto received = inbox.WaitFor(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].args, std::vector<std::string>{"3"});
}

TEST(Receiver, PeerOfAnotherUserIsRefused) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to run a peer as another user";
  TempHome home;
  Inbox inbox;
  const Channel channel{home.agent_home(), "app.one"};
  SetupResult setup = SetupSingleInstance(home.agent_home(), inbox.Option("app.one"), {});
  ASSERT_EQ(setup.outcome, SetupOutcome::kReceiving);
  // Open the way so that only the receiver's own check stands.
  for (fs::path dir = home.agent_home(); dir != home.root().parent_path(); dir = dir.parent_path()) {
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(channel.SocketPath(), fs::perms(0666));
  const std::string frame = Frame(kHandOffMark, R"({"Args":["intruder"],"WorkingDirectory":"/"})");
  auto answer = testsupport::RunAsUnprivileged([&] { return static_cast<int>(SendRaw(channel.SocketPath(), frame)); });
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(*answer, 0) << "connected and answered; a negative answer is the connect's errno";
  ASSERT_TRUE(SendHandOff(channel, {{"own"}, "/"}, milliseconds(5000)).has_value());
  const auto received = inbox.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, std::vector<std::string>{"own"});
}

}  // namespace
}  // namespace zolt::singleinstance
