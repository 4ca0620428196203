#pragma once
// The tray's words. Its language is one of "en", "zh", "es", "pt", "ja",
// chosen once from the user's interface language; every table falls back to
// English for a language it lacks. The group chat attention is the newest
// summary the group chat reported, swapped as a whole, so the tray line
// always reads one consistent summary.
//
//   const std::string locale(traymenu::DetectLocale());
//   tray.Start(traymenu::LabelsFor(locale), handlers);
//   attention.Report(3, 0);
//   attention.TrayLine(locale);   // "Group chat: 3 conversation(s) need you"
//
// Thread-safety: any thread.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/status.h"
#include "shell/tray/tray.h"

namespace zolt::appwiring::traymenu {

// The tray language of an interface language such as "pt_BR.UTF-8": trimmed,
// lowered and cut at the first "." or "@", it names "zh", "es", "pt", "ja" or
// "en" (checked in this order) when it equals one or starts with one followed
// by "-" or "_"; "en" otherwise.
std::string_view MatchLocale(std::string_view language);
// The tray language of this user: the first of LC_ALL, LC_MESSAGES and LANG
// that is set and not empty, matched as above; "en" when none is.
std::string_view DetectLocale();

// The menu's labels in `locale`.
shell::tray::Labels LabelsFor(std::string_view locale);

// What the tray says about the engine.
enum class DaemonState {
  kNotStarted = 0,     // No supervisor.
  kRunning = 1,        // Running, spawned or adopted.
  kReconnecting = 2,   // Backing off before the next attempt.
  kStopped = 3,        // Gave up.
  kBinaryMissing = 4,  // No engine executable.
  kIdle = 5,           // Any other status.
};
// The state of the supervisor's status; null: there is no supervisor.
DaemonState DaemonStateOf(const sidecar::SidecarStatus* status);
// "Daemon: running" and its kin in `locale`.
std::string DaemonStatusLabel(std::string_view locale, DaemonState state);

// The tray's group chat line: the "need you" text when only conversations are
// above 0, the "replying" text when only replies are, both combined when both
// are, and the empty text when neither is.
std::string GroupChatStatusLabel(std::string_view locale, int conversations, int replying);

// Group conversations that need the user and assistant replies in progress.
struct AttentionSummary {
  int conversations = 0;
  int replying = 0;
};

// The newest attention summary.
class GroupChatAttention {
 public:
  // Stores a new summary in place of the previous one.
  void Report(int conversations, int replying);
  // The stored summary; null before the first report.
  std::shared_ptr<const AttentionSummary> Current() const;
  // The group chat line of the stored summary; empty before the first report.
  std::string TrayLine(std::string_view locale) const;

 private:
  std::atomic<std::shared_ptr<const AttentionSummary>> current_;
};

}  // namespace zolt::appwiring::traymenu
