#pragma once
// The main window's frontend as the shell's bridge sees it: the operations the
// runtime API and the page dispatcher forward to. The window layer implements
// it; every operation moves its window work to the UI thread itself and may be
// called from any thread. A page sink too: ExecJS runs a script in the main
// page.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"
#include "shell/pagesink/page_sink.h"

namespace zolt::shell::runtime {

struct Position {
  int x = 0;
  int y = 0;
};

struct Size {
  int w = 0;
  int h = 0;
};

struct RGBA {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
};

struct ScreenSize {
  int width = 0;
  int height = 0;
};

struct Screen {
  bool is_current = false;  // Holds the main window.
  bool is_primary = false;
  int width = 0;
  int height = 0;
  ScreenSize size{};         // Scaled to 96 dots per inch.
  ScreenSize physical_size{};// In pixels.
};

struct FileFilter {
  std::string display_name{};
  std::string pattern{};  // Patterns separated by ";".
};

struct OpenDialogOptions {
  std::string default_directory{};
  std::string default_filename{};
  std::string title{};
  std::vector<FileFilter> filters{};
  bool show_hidden_files = false;
  bool can_create_directories = false;
  bool resolves_aliases = false;
  bool treat_packages_as_directories = false;
};

struct SaveDialogOptions {
  std::string default_directory{};
  std::string default_filename{};
  std::string title{};
  std::vector<FileFilter> filters{};
  bool show_hidden_files = false;
  bool can_create_directories = false;
  bool treat_packages_as_directories = false;
};

struct MessageDialogOptions {
  std::string type{};  // "info", "warning", "error" or "question".
  std::string title{};
  std::string message{};
  std::vector<std::string> buttons{};
  std::string default_button{};
  std::string cancel_button{};
  std::string icon{};  // Bytes.
};

struct NotificationOptions {
  std::string id{};
  std::string title{};
  std::string subtitle{};
  std::string body{};
  std::string category_id{};
  std::string data{};  // A JSON object as text; empty: none.
};

struct NotificationAction {
  std::string id{};
  std::string title{};
  bool destructive = false;
};

struct NotificationCategory {
  std::string id{};
  std::vector<NotificationAction> actions{};
  bool has_reply_field = false;
  std::string reply_placeholder{};
  std::string reply_button_title{};
};

class Frontend : public pagesink::PageSink {
 public:
  // The application.
  virtual void Hide() = 0;
  virtual void Show() = 0;
  // Asks the before-close hook first; may do nothing.
  virtual void Quit() = 0;
  // Checks the URL and opens it in the system browser; a refused URL is only logged.
  virtual void BrowserOpenURL(std::string url) = 0;

  // The main window.
  virtual void WindowSetDarkTheme() = 0;
  virtual void WindowSetLightTheme() = 0;
  virtual void WindowSetSystemDefaultTheme() = 0;
  virtual void WindowSetAlwaysOnTop(bool on) = 0;
  virtual void WindowFullscreen() = 0;
  virtual void WindowUnfullscreen() = 0;
  virtual void WindowHide() = 0;
  virtual void WindowShow() = 0;
  virtual void WindowMaximise() = 0;
  virtual void WindowUnmaximise() = 0;
  virtual void WindowToggleMaximise() = 0;
  virtual void WindowMinimise() = 0;
  virtual void WindowUnminimise() = 0;
  virtual void WindowReloadApp() = 0;
  virtual void WindowCenter() = 0;
  virtual void WindowSetTitle(std::string title) = 0;
  virtual void WindowSetSize(int w, int h) = 0;
  virtual void WindowSetPosition(int x, int y) = 0;
  virtual void WindowSetMinSize(int w, int h) = 0;
  virtual void WindowSetMaxSize(int w, int h) = 0;
  virtual void WindowSetBackgroundColour(RGBA colour) = 0;
  virtual Position WindowGetPosition() = 0;
  virtual Size WindowGetSize() = 0;
  virtual bool WindowIsNormal() = 0;
  virtual bool WindowIsMaximised() = 0;
  virtual bool WindowIsMinimised() = 0;
  virtual bool WindowIsFullscreen() = 0;

  // Screens and clipboard.
  virtual Result<std::vector<Screen>> ScreenGetAll() = 0;
  virtual Result<std::string> ClipboardGetText() = 0;
  virtual Result<void> ClipboardSetText(std::string text) = 0;

  // Dialogs; a cancelled dialog gives an empty result and no error.
  virtual Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::string> OpenFileDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;
  // The label of the chosen button.
  virtual Result<std::string> MessageDialog(const MessageDialogOptions& options) = 0;

  // System notifications.
  virtual Result<void> InitializeNotifications() = 0;
  virtual void CleanupNotifications() = 0;
  virtual bool IsNotificationAvailable() = 0;
  virtual Result<bool> RequestNotificationAuthorization() = 0;
  virtual Result<bool> CheckNotificationAuthorization() = 0;
  virtual Result<void> SendNotification(const NotificationOptions& options) = 0;
  virtual Result<void> SendNotificationWithActions(const NotificationOptions& options) = 0;
  virtual Result<void> RegisterNotificationCategory(const NotificationCategory& category) = 0;
  virtual Result<void> RemoveNotificationCategory(std::string id) = 0;
  virtual Result<void> RemoveAllPendingNotifications() = 0;
  virtual Result<void> RemovePendingNotification(std::string id) = 0;
  virtual Result<void> RemoveAllDeliveredNotifications() = 0;
  virtual Result<void> RemoveDeliveredNotification(std::string id) = 0;
  virtual Result<void> RemoveNotification(std::string id) = 0;
};

}  // namespace zolt::shell::runtime
