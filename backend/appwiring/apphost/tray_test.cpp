// The App's tray, pet and attention glue over a real event hub and, for the
// tray, a private session bus whose fake panel opens the menu and clicks.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/shell_testing.h"
#include "backend/platform/autostart/autostart.h"
#include "backend/primitives/applog/capture_testing.h"
#include "shell/tray/testing/panel.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::apphost {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using shell::tray::testing::FakePanel;
using testsupport::ScopedEnv;

constexpr auto kWait = 1min;

using Page = ShellForTest;

bool WaitUntil(const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::vector<std::string> LabelsOf(const std::vector<FakePanel::Entry>& menu) {
  std::vector<std::string> labels;
  for (const FakePanel::Entry& e : menu) labels.push_back(e.label);
  return labels;
}

TEST(AppTray, TheMenuSpeaksTheUsersLanguageAndItsItemsReachThePage) {
  if (!shell::tray::testing::HaveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
  testsupport::TempHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv lc_all("LC_ALL", "pt_BR.UTF-8");
  FakePanel panel(true);
  Page page;
  for (const char* name : {"zolt:navigate", "zolt:emergency-stop"}) page.Watch(name);
  App app(false);  // Not booted: there is no supervisor.
  app.Startup(page.ctx);
  ASSERT_TRUE(panel.WaitRegistered());

  std::vector<FakePanel::Entry> menu = panel.Menu();
  EXPECT_EQ(LabelsOf(menu), (std::vector<std::string>{"Mostrar Zolt", "Entrada rápida…", "-", "Parar Computer Use",
                                                       "-", "Novo chat", "Configurações…", "-", "Daemon: não iniciado",
                                                       "Reiniciar daemon", "Abrir ao iniciar sessão", "-",
                                                       "Sair do Zolt"}));
  panel.Click(FakePanel::NumberOf(menu, "Novo chat"));
  EXPECT_EQ(page.Nth(1), std::make_pair(std::string("zolt:navigate"), json::array({"/chat"})));
  panel.Click(FakePanel::NumberOf(menu, "Parar Computer Use"));
  EXPECT_EQ(page.Nth(2), std::make_pair(std::string("zolt:emergency-stop"), json::array()));

  // The group chat line follows the newest attention report (English: the
  // lines have no Portuguese text) and opens the group chats.
  app.group_chat_attention().Report(3, 0);
  menu = panel.Menu();
  ASSERT_GT(menu.size(), 1u);
  EXPECT_EQ(menu[1].label, "Group chat: 3 conversation(s) need you");
  app.group_chat_attention().Report(3, 2);
  menu = panel.Menu();
  ASSERT_GT(menu.size(), 1u);
  EXPECT_EQ(menu[1].label, "Group chat: 3 conversation(s) need you · assistant replying");
  panel.Click(menu[1].number);
  EXPECT_EQ(page.Nth(3), std::make_pair(std::string("zolt:navigate"), json::array({"/chat/groups"})));

  // Start at login: off, on with a check mark, off again.
  const auto autostart_on = [] { return autostart::IsAutostartInstalled().value_or(false); };
  ASSERT_FALSE(autostart_on());
  panel.Click(FakePanel::NumberOf(menu, "Abrir ao iniciar sessão"));
  ASSERT_TRUE(WaitUntil(autostart_on));
  menu = panel.Menu();
  ASSERT_NE(FakePanel::NumberOf(menu, "Abrir ao iniciar sessão"), 0);
  for (const FakePanel::Entry& e : menu) {
    if (e.label == "Abrir ao iniciar sessão") {
      EXPECT_EQ(e.toggle, 1);
    }
  }
  panel.Click(FakePanel::NumberOf(menu, "Abrir ao iniciar sessão"));
  EXPECT_TRUE(WaitUntil([&] { return !autostart_on(); }));
}

class AppTrayLog : public applog::CapturedLogTest {};

// Tray actions tell the user nothing: their failures go to the log.
TEST_F(AppTrayLog, ARestartOrAutostartChangeThatFailsIsLogged) {
  if (!shell::tray::testing::HaveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
  applog::SetPlainOutput(sink_);
  testsupport::TempHome home;
  // A file where the autostart directory belongs: even root cannot write the entry.
  const std::filesystem::path config = home.Write("not-a-directory", "x");
  ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  ScopedEnv lc_all("LC_ALL", "C");
  FakePanel panel(true);
  Page page;
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  app.runtime().supervisor.Get()->Close();  // Restart refuses a closed supervisor.
  app.Startup(page.ctx);
  ASSERT_TRUE(panel.WaitRegistered());

  const std::vector<FakePanel::Entry> menu = panel.Menu();
  panel.Click(FakePanel::NumberOf(menu, "Restart daemon"));
  panel.Click(FakePanel::NumberOf(menu, "Launch at login"));
  const auto logged = [&](std::string_view line) {
    return WaitUntil([&] { return sink_.All().find(line) != std::string::npos; });
  };
  EXPECT_TRUE(logged("zolt-desktop: tray restart daemon failed: gateway supervisor closed")) << sink_.All();
  EXPECT_TRUE(logged("zolt-desktop: tray enable autostart failed: write autostart entry: ")) << sink_.All();
}

TEST(AppTray, EmittersSendTheirEventsOnlyOnceTheWindowContextIsThere) {
  Page page;
  for (const char* name : {"zolt:emergency-stop", "zolt:open-problem-report", "zolt:pet-interact", "zolt:pet-hidden",
                           "zolt:pet-hover", "zolt:pet-bubble-open", "zolt:pet-bubble-dismissed", "zolt:navigate"}) {
    page.Watch(name);
  }
  App app(false);
  const struct {
    std::function<void()> emit;
    std::string event;
    json args;
  } cases[] = {
      // Neither a browser pane nor a supervisor: the stop still reaches the page.
      {[&] { app.EmitEmergencyStop(); }, "zolt:emergency-stop", json::array()},
      {[&] { app.EmitOpenProblemReport(); }, "zolt:open-problem-report", json::array()},
      {[&] { app.EmitPetInteract(); }, "zolt:pet-interact", json::array()},
      {[&] { app.EmitPetHidden(); }, "zolt:pet-hidden", json::array()},
      {[&] { app.EmitPetHover(); }, "zolt:pet-hover", json::array()},
      {[&] { app.EmitPetBubbleOpen(); }, "zolt:pet-bubble-open", json::array()},
      {[&] { app.EmitPetBubbleDismissed(); }, "zolt:pet-bubble-dismissed", json::array()},
      // Sent even while the first-paint gate holds the window back.
      {[&] { app.TrayNavigate("/settings"); }, "zolt:navigate", json::array({"/settings"})},
  };
  for (const auto& c : cases) c.emit();  // No window context yet: nothing is sent.
  app.Startup(page.ctx);
  std::size_t n = 0;
  for (const auto& c : cases) {
    c.emit();
    EXPECT_EQ(page.Nth(++n), std::make_pair(c.event, c.args)) << c.event;
  }
  const std::lock_guard lock(page.mu);
  EXPECT_EQ(page.order.size(), std::size(cases));
}

TEST(AppTray, TheTrayLinesFollowTheEngineAndTheAttention) {
  App app(false);
  EXPECT_EQ(app.TrayDaemonState(), appwiring::traymenu::DaemonState::kNotStarted);
  EXPECT_EQ(app.TrayDaemonStatus(), "Daemon: not started");
  EXPECT_EQ(app.TrayGroupChatStatus(), "");
  app.group_chat_attention().Report(0, 1);
  EXPECT_EQ(app.TrayGroupChatStatus(), "Group chat: assistant is replying");
}

}  // namespace
}  // namespace zolt::apphost
