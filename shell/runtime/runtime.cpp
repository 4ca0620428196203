#include "shell/runtime/runtime.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "backend/primitives/applog/plain.h"
#include "backend/primitives/sys/file.h"

namespace zolt::shell::runtime {
namespace {

[[noreturn]] void Die(std::string_view line) {
  applog::Plain(line);
  std::_Exit(1);
}

Frontend& GetFrontend(const Context* ctx, std::string_view function) {
  if (ctx == nullptr || ctx->frontend == nullptr) {
    Die(fmt::format("cannot call 'runtime.{}': {}", function, kInvalidContext));
  }
  return *ctx->frontend;
}

events::Events& GetEvents(const Context* ctx, std::string_view function) {
  if (ctx == nullptr || ctx->events == nullptr) {
    Die(fmt::format("cannot call 'runtime.{}': {}", function, kInvalidContext));
  }
  return *ctx->events;
}

void RequireContext(const Context* ctx, std::string_view function) {
  if (ctx == nullptr) Die(fmt::format("Error calling 'runtime.{}': {}", function, kInvalidContext));
}

Result<void> CheckDefaultDirectory(const std::string& dir) {
  if (dir.empty()) return Ok();
  Result<struct ::stat> st = sys::Lstat(dir);
  if (!st || !S_ISDIR(st->st_mode)) return Fail(fmt::format("default directory '{}' does not exist", dir));
  return Ok();
}

// The file dialogs: refused before any dialog opens when the default
// directory is missing.
template <typename R, typename Options>
Result<R> FileDialog(const Context* ctx, std::string_view function, const Options& options,
                     Result<R> (Frontend::*open)(const Options&)) {
  Frontend& frontend = GetFrontend(ctx, function);
  TRY(CheckDefaultDirectory(options.default_directory));
  return (frontend.*open)(options);
}

}  // namespace

Result<std::string> OpenDirectoryDialog(const Context* ctx, const OpenDialogOptions& options) {
  return FileDialog(ctx, "OpenDirectoryDialog", options, &Frontend::OpenDirectoryDialog);
}

Result<std::string> OpenFileDialog(const Context* ctx, const OpenDialogOptions& options) {
  return FileDialog(ctx, "OpenFileDialog", options, &Frontend::OpenFileDialog);
}

Result<std::vector<std::string>> OpenMultipleFilesDialog(const Context* ctx, const OpenDialogOptions& options) {
  return FileDialog(ctx, "OpenMultipleFilesDialog", options, &Frontend::OpenMultipleFilesDialog);
}

Result<std::string> SaveFileDialog(const Context* ctx, const SaveDialogOptions& options) {
  return FileDialog(ctx, "SaveFileDialog", options, &Frontend::SaveFileDialog);
}

void BrowserOpenURL(const Context* ctx, std::string url) {
  GetFrontend(ctx, "BrowserOpenURL").BrowserOpenURL(std::move(url));
}

Result<std::string> MessageDialog(const Context* ctx, const MessageDialogOptions& options) {
  return GetFrontend(ctx, "MessageDialog").MessageDialog(options);
}

events::Unsubscribe EventsOn(const Context* ctx, std::string name, events::Callback callback) {
  return GetEvents(ctx, "EventsOn").On(std::move(name), std::move(callback));
}

void EventsEmit(const Context* ctx, std::string_view name, const nlohmann::json& args) {
  GetEvents(ctx, "EventsEmit").Emit(name, args);
}

void Quit(const Context* ctx) {
  RequireContext(ctx, "Quit");
  GetFrontend(ctx, "Quit").Quit();
}

void Show(const Context* ctx) {
  RequireContext(ctx, "Show");
  GetFrontend(ctx, "Show").Show();
}

Result<std::vector<Screen>> ScreenGetAll(const Context* ctx) { return GetFrontend(ctx, "ScreenGetAll").ScreenGetAll(); }
void WindowFullscreen(const Context* ctx) { GetFrontend(ctx, "WindowFullscreen").WindowFullscreen(); }
void WindowUnfullscreen(const Context* ctx) { GetFrontend(ctx, "WindowUnfullscreen").WindowUnfullscreen(); }
void WindowCenter(const Context* ctx) { GetFrontend(ctx, "WindowCenter").WindowCenter(); }
void WindowShow(const Context* ctx) { GetFrontend(ctx, "WindowShow").WindowShow(); }
void WindowHide(const Context* ctx) { GetFrontend(ctx, "WindowHide").WindowHide(); }
void WindowSetSize(const Context* ctx, int width, int height) {
  GetFrontend(ctx, "WindowSetSize").WindowSetSize(width, height);
}
Size WindowGetSize(const Context* ctx) { return GetFrontend(ctx, "WindowGetSize").WindowGetSize(); }
void WindowSetMinSize(const Context* ctx, int width, int height) {
  GetFrontend(ctx, "WindowSetMinSize").WindowSetMinSize(width, height);
}
void WindowSetMaxSize(const Context* ctx, int width, int height) {
  GetFrontend(ctx, "WindowSetMaxSize").WindowSetMaxSize(width, height);
}
void WindowSetAlwaysOnTop(const Context* ctx, bool on) {
  GetFrontend(ctx, "WindowSetAlwaysOnTop").WindowSetAlwaysOnTop(on);
}
void WindowSetPosition(const Context* ctx, int x, int y) {
  GetFrontend(ctx, "WindowSetPosition").WindowSetPosition(x, y);
}
Position WindowGetPosition(const Context* ctx) { return GetFrontend(ctx, "WindowGetPosition").WindowGetPosition(); }
void WindowMaximise(const Context* ctx) { GetFrontend(ctx, "WindowMaximise").WindowMaximise(); }
void WindowUnmaximise(const Context* ctx) { GetFrontend(ctx, "WindowUnmaximise").WindowUnmaximise(); }
bool WindowIsFullscreen(const Context* ctx) { return GetFrontend(ctx, "WindowIsFullscreen").WindowIsFullscreen(); }
bool WindowIsMaximised(const Context* ctx) { return GetFrontend(ctx, "WindowIsMaximised").WindowIsMaximised(); }
bool WindowIsMinimised(const Context* ctx) { return GetFrontend(ctx, "WindowIsMinimised").WindowIsMinimised(); }
void WindowExecJS(const Context* ctx, std::string script) {
  GetFrontend(ctx, "WindowExecJS").ExecJS(std::move(script));
}

EnvironmentInfo Environment(const Context* ctx) {
#if defined(__aarch64__)
  constexpr std::string_view kArch = "arm64";
#else
  constexpr std::string_view kArch = "amd64";
#endif
  return {ctx == nullptr ? std::string() : ctx->build_type, "linux", std::string(kArch)};
}

}  // namespace zolt::shell::runtime
