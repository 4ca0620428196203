#include "backend/platform/cdp/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/platform/cdp/processes_testing.h"
#include "backend/platform/cdp/version.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/procfs.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cdp {
namespace {

using nlohmann::json;

LaunchOptions Headless(const testsupport::TempHome& home) {
  return {.profile_dir = home.agent_home() / "desktop" / "webview", .headless = true};
}

std::string OpenPage(Browser& browser) {
  const json target = browser.Call("Target.createTarget", {{"url", "about:blank"}}).value();
  const json attached =
      browser.Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}).value();
  return attached["sessionId"].get<std::string>();
}

TEST(Browser, TalksOverThePipeAndLeavesNoProcessBehind) {
  testsupport::TempHome home;
  const auto options = Headless(home);
  // A profile that exists with looser bits is tightened.
  std::filesystem::create_directories(options.profile_dir);
  std::filesystem::permissions(options.profile_dir, std::filesystem::perms(0755));
  auto browser = Browser::Launch(options).value();
  const pid_t pid = browser->Pid();

  struct ::stat st {};
  ASSERT_EQ(::stat(options.profile_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The launcher may still be replacing itself with the browser, when its
  // command line reads empty for a moment.
  std::string cmdline = CmdlineForTest(pid);
  for (int i = 0; i < 500 && cmdline.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cmdline = CmdlineForTest(pid);
  }
  EXPECT_NE(cmdline.find("--remote-debugging-pipe"), std::string::npos);
  EXPECT_EQ(cmdline.find("--remote-debugging-port"), std::string::npos);
  EXPECT_EQ(std::count(browser->Argv().begin(), browser->Argv().end(), "--no-sandbox"), ::geteuid() == 0 ? 1 : 0);

  const std::string session = OpenPage(*browser);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> loads;
  const int sub = browser->Subscribe([&](const Event& e) {
    if (e.method != "Page.loadEventFired") return;
    std::lock_guard lock(mu);
    loads.push_back(e.session_id);
    cv.notify_all();
  });
  ASSERT_TRUE(browser->Call("Page.enable", json::object(), session).has_value());
  ASSERT_TRUE(browser->Call("Page.navigate", {{"url", "data:text/html,<p>hi</p>"}}, session).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !loads.empty(); }));
    EXPECT_EQ(loads.front(), session);
  }
  browser->Unsubscribe(sub);

  const struct {
    const char* name;
    const char* method;
    json params;
    std::string session;
    std::string want;  // The result's value, or the error text.
    bool error;
  } cases[] = {
      {"page command", "Runtime.evaluate", {{"expression", "1+2"}, {"returnByValue", true}}, session, "3", false},
      {"browser command", "Browser.getVersion", json::object(), "", "Chrome/", false},
      {"unknown method", "No.suchMethod", json::object(), "", "No.suchMethod: 'No.suchMethod' wasn't found (-32601)",
       true},
      {"unknown session", "Runtime.evaluate", {{"expression", "1"}}, "nosuch", "Runtime.evaluate: Session with given id not found. (-32001)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = browser->Call(c.method, c.params, c.session);
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().Text(), c.want);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().Text();
      const std::string text = answer->contains("result") ? (*answer)["result"]["value"].dump()
                                                          : (*answer)["product"].get<std::string>();
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
    }
  }

  const auto during = LiveProcessesForTest(pid, options.profile_dir.string());
  EXPECT_GT(during.size(), 1u);  // The browser and its helpers.
  ASSERT_TRUE(browser->Close().has_value());
  for (pid_t left : LiveProcessesForTest(pid, options.profile_dir.string())) {
    ADD_FAILURE() << "left running: " << left << " " << CmdlineForTest(left);
  }
  EXPECT_TRUE(errors::Is(browser->Call("Browser.getVersion", json::object()).error(), ErrBrowserClosed));
}

TEST(Browser, ABrowserThatDiesFailsPendingCommandsAndCloseStillSweepsItsGroup) {
  testsupport::TempHome home;
  const auto options = Headless(home);
  auto browser = Browser::Launch(options).value();
  const std::string session = OpenPage(*browser);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<json>> answer;
  // Never settles on its own: the answer comes only when the browser is gone.
  browser->Send("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, session,
                [&](Result<json> r) {
                  std::lock_guard lock(mu);
                  answer = std::move(r);
                  cv.notify_all();
                });
  ASSERT_TRUE(sysproc::PidFd::Open(browser->Pid()).value().Signal(SIGKILL).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer.has_value(); }));
    EXPECT_TRUE(errors::Is(answer->error(), ErrBrowserClosed));
  }
  EXPECT_TRUE(browser->Close().has_value());
  EXPECT_TRUE(LiveProcessesForTest(browser->Pid(), options.profile_dir.string()).empty());
}

ZOLT_CHILD_ROUTINE(LaunchBrowserAndBlock) {
  auto browser = Browser::Launch({.profile_dir = args.at(0), .headless = true});
  if (!browser) return 2;
  std::printf("%d\n", (*browser)->Pid());
  std::fflush(stdout);
  testsupport::BlockUntilKilled();
}

TEST(Browser, EndsWhenTheProgramThatStartedItIsKilled) {
  testsupport::TempHome home;
  const auto profile = (home.agent_home() / "desktop" / "webview").string();
  auto child = testsupport::SpawnChildRoutine("LaunchBrowserAndBlock", {profile}, {.capture_stdout = true}).value();
  const pid_t browser = std::stoi(child.ReadStdoutLine().value());
  auto handle = sysproc::PidFd::Open(browser).value();
  ASSERT_TRUE(child.Kill().has_value());
  (void)child.Wait();
  // The browser was reparented away from us; it sees its pipe end and quits.
  EXPECT_TRUE(handle.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value());
}

TEST(ProbeVersion, ReadsTheMajorVersionOrSaysWhyNot) {
  testsupport::TempHome home;
  auto script = [&](const char* name, const char* body) { return FakeBrowserForTest(home, name, body); };
  const struct {
    const char* name;
    std::string binary;
    int major;  // 0: an error
    std::string error;
  } cases[] = {
      {"old", script("old", "echo 'Chromium 111.0.5563.110 built on Debian 12.0, running on Debian 12.1'"), 111, ""},
      {"no dots", script("plain", "echo 'Chromium 130'"), 130, ""},
      {"garbage", script("garbage", "echo 'hello world'"), 0, "unrecognised browser version output \"hello world\\n\""},
      {"failing", script("failing", "exit 3"), 0, "exit status 3"},
      {"missing", (home.root() / "nowhere" / "chromium").string(), 0, "fork/exec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = ProbeVersion(c.binary);
    if (c.major == 0) {
      ASSERT_FALSE(version.has_value());
      EXPECT_NE(version.error().Text().find(c.error), std::string::npos) << version.error().Text();
    } else {
      ASSERT_TRUE(version.has_value()) << version.error().Text();
      EXPECT_EQ(version->major, c.major);
    }
  }
  auto real = ProbeVersion(std::string(kChromiumPath));
  ASSERT_TRUE(real.has_value()) << real.error().Text();
  EXPECT_GE(real->major, 112);
}

}  // namespace
}  // namespace zolt::cdp
