#pragma once
// Test-only: a frontend that records every operation as one line of text
// ("WindowSetSize 0 5") and every script as "ExecJS <script>", and answers
// queries with fixed values (the window's state from the fields below, which
// a test sets before the calls that read them).

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend.h"

namespace zolt::shell::runtime {

class RecordingFrontend final : public Frontend {
 public:
  std::vector<std::string> Calls() const { return calls_.Scripts(); }
  // Waits (at most a minute) until `count` calls arrived; returns them.
  std::vector<std::string> WaitFor(std::size_t count) const { return calls_.WaitFor(count); }
  std::vector<std::string> Scripts() const {
    std::vector<std::string> scripts;
    for (const std::string& call : Calls()) {
      if (call.starts_with("ExecJS ")) scripts.push_back(call.substr(7));
    }
    return scripts;
  }

  // Answers of the queries.
  std::string clipboard = "clip";
  std::string dialog_answer = "/chosen";
  Result<void> notification_result = Ok();
  Size size{800, 600};
  bool maximised = false;
  bool fullscreen = false;

  void ExecJS(std::string script) override { Record("ExecJS " + script); }
  void Hide() override { Record("Hide"); }
  void Show() override { Record("Show"); }
  void Quit() override { Record("Quit"); }
  void BrowserOpenURL(std::string url) override { Record("BrowserOpenURL " + url); }
  void WindowSetDarkTheme() override { Record("WindowSetDarkTheme"); }
  void WindowSetLightTheme() override { Record("WindowSetLightTheme"); }
  void WindowSetSystemDefaultTheme() override { Record("WindowSetSystemDefaultTheme"); }
  void WindowSetAlwaysOnTop(bool on) override { Record(fmt::format("WindowSetAlwaysOnTop {}", on)); }
  void WindowFullscreen() override { Record("WindowFullscreen"); }
  void WindowUnfullscreen() override { Record("WindowUnfullscreen"); }
  void WindowHide() override { Record("WindowHide"); }
  void WindowShow() override { Record("WindowShow"); }
  void WindowMaximise() override { Record("WindowMaximise"); }
  void WindowUnmaximise() override { Record("WindowUnmaximise"); }
  void WindowToggleMaximise() override { Record("WindowToggleMaximise"); }
  void WindowMinimise() override { Record("WindowMinimise"); }
  void WindowUnminimise() override { Record("WindowUnminimise"); }
  void WindowReloadApp() override { Record("WindowReloadApp"); }
  void WindowCenter() override { Record("WindowCenter"); }
  void WindowSetTitle(std::string title) override { Record("WindowSetTitle " + title); }
  void WindowSetSize(int w, int h) override { Record(fmt::format("WindowSetSize {} {}", w, h)); }
  void WindowSetPosition(int x, int y) override { Record(fmt::format("WindowSetPosition {} {}", x, y)); }
  void WindowSetMinSize(int w, int h) override { Record(fmt::format("WindowSetMinSize {} {}", w, h)); }
  void WindowSetMaxSize(int w, int h) override { Record(fmt::format("WindowSetMaxSize {} {}", w, h)); }
  void WindowSetBackgroundColour(RGBA c) override {
    Record(fmt::format("WindowSetBackgroundColour {} {} {} {}", c.r, c.g, c.b, c.a));
  }
  Position WindowGetPosition() override { return {10, 20}; }
  Size WindowGetSize() override { return size; }
  bool WindowIsNormal() override { return !maximised && !fullscreen; }
  bool WindowIsMaximised() override { return maximised; }
  bool WindowIsMinimised() override { return false; }
  bool WindowIsFullscreen() override { return fullscreen; }
  Result<std::vector<Screen>> ScreenGetAll() override {
    return std::vector<Screen>{{true, true, 1920, 1080, {1920, 1080}, {1920, 1080}}};
  }
  Result<std::string> ClipboardGetText() override { return clipboard; }
  Result<void> ClipboardSetText(std::string text) override {
    Record("ClipboardSetText " + text);
    return Ok();
  }
  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& o) override {
    Record("OpenDirectoryDialog " + o.title);
    return dialog_answer;
  }
  Result<std::string> OpenFileDialog(const OpenDialogOptions& o) override {
    Record("OpenFileDialog " + o.title);
    return dialog_answer;
  }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& o) override {
    Record("OpenMultipleFilesDialog " + o.title);
    return std::vector<std::string>{dialog_answer};
  }
  Result<std::string> SaveFileDialog(const SaveDialogOptions& o) override {
    Record("SaveFileDialog " + o.title);
    return dialog_answer;
  }
  Result<std::string> MessageDialog(const MessageDialogOptions& o) override {
    Record("MessageDialog " + o.title);
    return std::string("Ok");
  }
  Result<void> InitializeNotifications() override { return Ok(); }
  void CleanupNotifications() override {}
  bool IsNotificationAvailable() override { return true; }
  Result<bool> RequestNotificationAuthorization() override { return true; }
  Result<bool> CheckNotificationAuthorization() override { return true; }
  Result<void> SendNotification(const NotificationOptions& o) override {
    Record(fmt::format("SendNotification {} {} {} {}", o.id, o.title, o.body, o.data));
    return notification_result;
  }
  Result<void> SendNotificationWithActions(const NotificationOptions& o) override {
    Record("SendNotificationWithActions " + o.id);
    return notification_result;
  }
  Result<void> RegisterNotificationCategory(const NotificationCategory& c) override {
    Record(fmt::format("RegisterNotificationCategory {} {}", c.id, c.actions.size()));
    return Ok();
  }
  Result<void> RemoveNotificationCategory(std::string id) override {
    Record("RemoveNotificationCategory " + id);
    return Ok();
  }
  Result<void> RemoveAllPendingNotifications() override { return Ok(); }
  Result<void> RemovePendingNotification(std::string id) override {
    Record("RemovePendingNotification " + id);
    return Ok();
  }
  Result<void> RemoveAllDeliveredNotifications() override { return Ok(); }
  Result<void> RemoveDeliveredNotification(std::string id) override {
    Record("RemoveDeliveredNotification " + id);
    return Ok();
  }
  Result<void> RemoveNotification(std::string id) override {
    Record("RemoveNotification " + id);
    return Ok();
  }

 private:
  void Record(std::string call) { calls_.ExecJS(std::move(call)); }

  pagesink::RecordingPage calls_;  // Keeps the call lines, in order.
};

}  // namespace zolt::shell::runtime
