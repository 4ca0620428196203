#include "backend/appwiring/traymenu/traymenu.h"

#include <array>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace zolt::appwiring::traymenu {
namespace {

constexpr std::array<std::string_view, 5> kLocales = {"zh", "es", "pt", "ja", "en"};

// Rows of the tables below, in this order of languages.
enum Language : std::size_t { kEn, kZh, kEs, kPt, kJa, kLanguages };

Language LanguageOf(std::string_view locale) {
  if (locale == "zh") return kZh;
  if (locale == "es") return kEs;
  if (locale == "pt") return kPt;
  if (locale == "ja") return kJa;
  return kEn;
}

using Words = std::array<std::string_view, kLanguages>;

// show, spotlight, new_chat, settings, restart, emergency_stop, autostart,
// quit, pet_show, pet_hide.
constexpr std::array<Words, 10> kLabels = {{
    {"Show Zolt", "显示 Zolt", "Mostrar Zolt", "Mostrar Zolt", "Zolt を表示"},
    {"Quick input…", "快速输入…", "Entrada rápida…", "Entrada rápida…", "クイック入力…"},
    {"New chat", "新建会话", "Nuevo chat", "Novo chat", "新しいチャット"},
    {"Settings…", "设置…", "Configuración…", "Configurações…", "設定…"},
    {"Restart daemon", "重启守护进程", "Reiniciar daemon", "Reiniciar daemon", "デーモンを再起動"},
    {"Stop Computer Use", "停止电脑操作", "Detener Computer Use", "Parar Computer Use", "コンピュータ操作を停止"},
    {"Launch at login", "开机自启", "Abrir al iniciar sesión", "Abrir ao iniciar sessão", "ログイン時に起動"},
    {"Quit Zolt", "退出 Zolt", "Salir de Zolt", "Sair do Zolt", "Zolt を終了"},
    {"Show desktop pet", "显示桌宠", "Mostrar la mascota de escritorio", "Mostrar o mascote da área de trabalho",
     "デスクトップペットを表示"},
    {"Hide desktop pet", "隐藏桌宠", "Ocultar la mascota de escritorio", "Ocultar o mascote da área de trabalho",
     "デスクトップペットを非表示"},
}};

// By DaemonState.
constexpr std::array<Words, 6> kDaemon = {{
    {"Daemon: not started", "守护进程：未启动", "Daemon: no iniciado", "Daemon: não iniciado", "デーモン：未起動"},
    {"Daemon: running", "守护进程：运行中", "Daemon: en ejecución", "Daemon: em execução", "デーモン：実行中"},
    {"Daemon: reconnecting", "守护进程：重连中", "Daemon: reconectando", "Daemon: reconectando", "デーモン：再接続中"},
    {"Daemon: stopped", "守护进程：已停止", "Daemon: detenido", "Daemon: parado", "デーモン：停止済み"},
    {"Daemon: binary missing", "守护进程：缺少程序", "Daemon: binario ausente", "Daemon: binário ausente",
     "デーモン：実行ファイルがありません"},
    {"Daemon: idle", "守护进程：空闲", "Daemon: inactivo", "Daemon: ocioso", "デーモン：待機中"},
}};

// The group chat lines exist in English and Chinese; the other languages read
// the English ones. Each placeholder takes the conversations.
struct GroupChatWords {
  std::string_view need_you, replying, both;
};
constexpr GroupChatWords kGroupChatEn = {"Group chat: {} conversation(s) need you", "Group chat: assistant is replying",
                                         "Group chat: {} conversation(s) need you · assistant replying"};
constexpr GroupChatWords kGroupChatZh = {"群聊：{} 个会话找你", "群聊：助手正在回复", "群聊：{} 个会话找你 · 助手正在回复"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view MatchLocale(std::string_view language) {
  std::string lowered = Lower(Trim(language));
  lowered = lowered.substr(0, lowered.find_first_of(".@"));
  for (const std::string_view locale : kLocales) {
    if (lowered == locale) return locale;
    if (lowered.starts_with(locale) && (lowered[locale.size()] == '-' || lowered[locale.size()] == '_')) return locale;
  }
  return "en";
}

std::string_view DetectLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return MatchLocale(value);
  }
  return "en";
}

shell::tray::Labels LabelsFor(std::string_view locale) {
  const Language l = LanguageOf(locale);
  const auto word = [&](std::size_t row) { return std::string(kLabels[row][l]); };
  return {.show = word(0),
          .spotlight = word(1),
          .new_chat = word(2),
          .settings = word(3),
          .restart = word(4),
          .emergency_stop = word(5),
          .autostart = word(6),
          .quit = word(7),
          .pet_show = word(8),
          .pet_hide = word(9)};
}

DaemonState DaemonStateOf(const sidecar::SidecarStatus* status) {
  if (status == nullptr) return DaemonState::kNotStarted;
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, sidecar::StatusRunning> || std::is_same_v<S, sidecar::StatusRunningAdopted>) {
          return DaemonState::kRunning;
        } else if constexpr (std::is_same_v<S, sidecar::StatusBackoff>) {
          return DaemonState::kReconnecting;
        } else if constexpr (std::is_same_v<S, sidecar::StatusGaveUp>) {
          return DaemonState::kStopped;
        } else if constexpr (std::is_same_v<S, sidecar::StatusBinaryMissing>) {
          return DaemonState::kBinaryMissing;
        } else {
          return DaemonState::kIdle;
        }
      },
      *status);
}

std::string DaemonStatusLabel(std::string_view locale, DaemonState state) {
  return std::string(kDaemon[static_cast<std::size_t>(state)][LanguageOf(locale)]);
}

std::string GroupChatStatusLabel(std::string_view locale, int conversations, int replying) {
  const GroupChatWords& words = LanguageOf(locale) == kZh ? kGroupChatZh : kGroupChatEn;
  if (conversations > 0 && replying > 0) return fmt::format(fmt::runtime(words.both), conversations);
  if (conversations > 0) return fmt::format(fmt::runtime(words.need_you), conversations);
  if (replying > 0) return std::string(words.replying);
  return "";
}

void GroupChatAttention::Report(int conversations, int replying) {
  current_.store(std::make_shared<const AttentionSummary>(AttentionSummary{conversations, replying}));
}

std::shared_ptr<const AttentionSummary> GroupChatAttention::Current() const { return current_.load(); }

std::string GroupChatAttention::TrayLine(std::string_view locale) const {
  const std::shared_ptr<const AttentionSummary> summary = current_.load();
  if (summary == nullptr) return "";
  return GroupChatStatusLabel(locale, summary->conversations, summary->replying);
}

}  // namespace zolt::appwiring::traymenu
