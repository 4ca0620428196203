#include "backend/appwiring/traymenu/traymenu.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace zolt::appwiring::traymenu {
namespace {

using testsupport::ScopedEnv;

TEST(TrayLocale, TheInterfaceLanguageNamesOneOfFiveOrEnglish) {
  const struct {
    std::string_view language, locale;
  } cases[] = {
      {"pt-BR", "pt"},      {"pt_BR.UTF-8", "pt"}, {"fr-FR", "en"},       {" ZH_cn.gb2312 ", "zh"},
      {"ja", "ja"},         {"es@euro", "es"},     {"es_ES@euro", "es"},  {"en_GB", "en"},
      {"jam", "en"},        {"C.UTF-8", "en"},     {"POSIX", "en"},       {"", "en"},
      {"zh-Hant-TW", "zh"}, {"ptx", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchLocale(c.language), c.locale) << c.language;
}

TEST(TrayLocale, LcAllThenLcMessagesThenLangAndTheFirstSetOneDecides) {
  const struct {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string_view locale;
  } cases[] = {
      {"ja_JP.UTF-8", "zh_CN.UTF-8", "es_ES.UTF-8", "ja"},
      {"", "zh_CN.UTF-8", "es_ES.UTF-8", "zh"},
      {std::nullopt, std::nullopt, "es_ES.UTF-8", "es"},
      {std::nullopt, "fr_FR.UTF-8", "pt_BR.UTF-8", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    ScopedEnv all("LC_ALL", c.lc_all);
    ScopedEnv messages("LC_MESSAGES", c.lc_messages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(DetectLocale(), c.locale) << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-");
  }
}

TEST(TrayLabels, PortugueseForBrazilAndEnglishForFrench) {
  const shell::tray::Labels pt = LabelsFor(MatchLocale("pt-BR"));
  EXPECT_EQ(pt.show, "Mostrar Zolt");
  EXPECT_EQ(pt.new_chat, "Novo chat");
  EXPECT_EQ(pt.settings, "Configurações…");
  EXPECT_EQ(pt.emergency_stop, "Parar Computer Use");
  EXPECT_EQ(pt.autostart, "Abrir ao iniciar sessão");
  EXPECT_EQ(pt.quit, "Sair do Zolt");
  EXPECT_EQ(pt.pet_hide, "Ocultar o mascote da área de trabalho");

  const shell::tray::Labels fr = LabelsFor(MatchLocale("fr-FR"));
  EXPECT_EQ(fr.show, "Show Zolt");
  EXPECT_EQ(fr.spotlight, "Quick input…");
  EXPECT_EQ(fr.restart, "Restart daemon");
  EXPECT_EQ(fr.quit, "Quit Zolt");
  EXPECT_EQ(fr.pet_show, "Show desktop pet");

  EXPECT_EQ(LabelsFor("ja").quit, "Zolt を終了");
  EXPECT_EQ(LabelsFor("zh").autostart, "开机自启");
  EXPECT_EQ(LabelsFor("es").settings, "Configuración…");
}

TEST(TrayDaemon, EachStatusKindHasItsStateAndLine) {
  const struct {
    std::optional<sidecar::SidecarStatus> status;
    DaemonState state;
    std::string en, pt;
  } cases[] = {
      {std::nullopt, DaemonState::kNotStarted, "Daemon: not started", "Daemon: não iniciado"},
      {sidecar::StatusRunning{.pid = 7}, DaemonState::kRunning, "Daemon: running", "Daemon: em execução"},
      {sidecar::StatusRunningAdopted{}, DaemonState::kRunning, "Daemon: running", "Daemon: em execução"},
      {sidecar::StatusBackoff{.attempts = 2}, DaemonState::kReconnecting, "Daemon: reconnecting", "Daemon: reconectando"},
      {sidecar::StatusGaveUp{}, DaemonState::kStopped, "Daemon: stopped", "Daemon: parado"},
      {sidecar::StatusBinaryMissing{}, DaemonState::kBinaryMissing, "Daemon: binary missing", "Daemon: binário ausente"},
      {sidecar::StatusIdle{}, DaemonState::kIdle, "Daemon: idle", "Daemon: ocioso"},
      {sidecar::StatusStarting{.pid = 3}, DaemonState::kIdle, "Daemon: idle", "Daemon: ocioso"},
      {sidecar::StatusUnresponsive{}, DaemonState::kIdle, "Daemon: idle", "Daemon: ocioso"},
  };
  for (const auto& c : cases) {
    const DaemonState state = DaemonStateOf(c.status ? &*c.status : nullptr);
    EXPECT_EQ(state, c.state) << c.en;
    EXPECT_EQ(DaemonStatusLabel("en", state), c.en);
    EXPECT_EQ(DaemonStatusLabel("pt", state), c.pt);
  }
  EXPECT_EQ(DaemonStatusLabel("zh", DaemonState::kReconnecting), "守护进程：重连中");
  EXPECT_EQ(DaemonStatusLabel("ja", DaemonState::kBinaryMissing), "デーモン：実行ファイルがありません");
  EXPECT_EQ(DaemonStatusLabel("xx", DaemonState::kStopped), "Daemon: stopped");
}

TEST(TrayGroupChat, TheLineNamesConversationsRepliesBothOrNothing) {
  const struct {
    std::string_view locale;
    int conversations, replying;
    std::string line;
  } cases[] = {
      {"en", 3, 0, "Group chat: 3 conversation(s) need you"},
      {"en", 3, 2, "Group chat: 3 conversation(s) need you · assistant replying"},
      {"en", 0, 1, "Group chat: assistant is replying"},
      {"en", 0, 0, ""},
      {"en", -2, -1, ""},
      {"zh", 2, 0, "群聊：2 个会话找你"},
      {"zh", 0, 4, "群聊：助手正在回复"},
      {"zh", 1, 1, "群聊：1 个会话找你 · 助手正在回复"},
      {"pt", 5, 0, "Group chat: 5 conversation(s) need you"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupChatStatusLabel(c.locale, c.conversations, c.replying), c.line)
        << c.locale << " " << c.conversations << " " << c.replying;
  }
}

TEST(GroupChatAttention, EachReportReplacesTheSummaryTheTrayLineReads) {
  GroupChatAttention attention;
  EXPECT_EQ(attention.Current(), nullptr);
  EXPECT_EQ(attention.TrayLine("en"), "") << "no line before the first report";

  attention.Report(3, 0);
  const std::string need_you = attention.TrayLine("en");
  EXPECT_EQ(need_you, "Group chat: 3 conversation(s) need you");
  attention.Report(3, 2);
  EXPECT_EQ(attention.TrayLine("en"), "Group chat: 3 conversation(s) need you · assistant replying");
  EXPECT_NE(attention.TrayLine("en"), need_you);
  ASSERT_NE(attention.Current(), nullptr);
  EXPECT_EQ(attention.Current()->conversations, 3);
  EXPECT_EQ(attention.Current()->replying, 2);

  attention.Report(0, 1);
  EXPECT_EQ(attention.TrayLine("en"), "Group chat: assistant is replying");
}

TEST(GroupChatAttention, ReadersSeeWholeSummariesWhileReportsArrive) {
  GroupChatAttention attention;
  std::jthread writer([&] {
    for (int i = 1; i <= 2000; ++i) attention.Report(i, i);
  });
  for (int i = 0; i < 2000; ++i) {
    if (const auto summary = attention.Current()) {
      ASSERT_EQ(summary->conversations, summary->replying) << "a torn summary";
    }
  }
}

}  // namespace
}  // namespace zolt::appwiring::traymenu
