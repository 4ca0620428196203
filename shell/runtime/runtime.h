#pragma once
// What backend code uses to drive the main window and talk to the page. Every
// function takes the lifecycle context the shell handed to the app's hooks,
// finds the frontend or the event hub in it and forwards the call; nothing is
// kept here.
//
//   runtime::EventsEmit(ctx, "zolt:navigate", nlohmann::json::array({"/settings"}));
//   runtime::WindowSetSize(ctx, 1200, 800);
//
// A missing context, or one without the frontend (or the hub) a function
// needs, is a programming error: the process writes
//   cannot call 'runtime.<Function>': <kInvalidContext>
// to its log and ends with exit status 1.
//
// Thread-safety: any thread; the frontend moves window work to the UI thread.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "shell/events/events.h"
#include "shell/runtime/frontend.h"

namespace zolt::shell::runtime {

// The lifecycle context: made by the shell's application setup, kept by the
// app host and passed to the rest of the backend. The pointees live as long as
// the process.
struct Context {
  Frontend* frontend = nullptr;      // "frontend"
  events::Events* events = nullptr;  // "events"
  std::string build_type;            // "buildtype": "production" in this program.
};

inline constexpr std::string_view kInvalidContext =
    "An invalid context was passed. This method requires the specific context given in the lifecycle hooks:\n"
    "see shell/runtime/runtime.h";

struct EnvironmentInfo {
  std::string build_type;
  std::string platform;  // "linux"
  std::string arch;      // "amd64" or "arm64", as built.
};

void BrowserOpenURL(const Context* ctx, std::string url);

// The four file dialogs fail with "default directory '<dir>' does not exist"
// and open nothing when the options name a default directory that is not a
// directory (a final symbolic link is not followed).
Result<std::string> OpenDirectoryDialog(const Context* ctx, const OpenDialogOptions& options);
Result<std::string> OpenFileDialog(const Context* ctx, const OpenDialogOptions& options);
Result<std::vector<std::string>> OpenMultipleFilesDialog(const Context* ctx, const OpenDialogOptions& options);
Result<std::string> SaveFileDialog(const Context* ctx, const SaveDialogOptions& options);
Result<std::string> MessageDialog(const Context* ctx, const MessageDialogOptions& options);

events::Unsubscribe EventsOn(const Context* ctx, std::string name, events::Callback callback);
// `args` is the event's argument list, a JSON array.
void EventsEmit(const Context* ctx, std::string_view name, const nlohmann::json& args);

// These two also name themselves "Error calling 'runtime.Quit': ..." /
// "Error calling 'runtime.Show': ..." when no context is given at all.
void Quit(const Context* ctx);
void Show(const Context* ctx);

Result<std::vector<Screen>> ScreenGetAll(const Context* ctx);
void WindowFullscreen(const Context* ctx);
void WindowUnfullscreen(const Context* ctx);
void WindowCenter(const Context* ctx);
void WindowShow(const Context* ctx);
void WindowHide(const Context* ctx);
void WindowSetSize(const Context* ctx, int width, int height);
Size WindowGetSize(const Context* ctx);
void WindowSetMinSize(const Context* ctx, int width, int height);
void WindowSetMaxSize(const Context* ctx, int width, int height);
void WindowSetAlwaysOnTop(const Context* ctx, bool on);
void WindowSetPosition(const Context* ctx, int x, int y);
Position WindowGetPosition(const Context* ctx);
void WindowMaximise(const Context* ctx);
void WindowUnmaximise(const Context* ctx);
bool WindowIsFullscreen(const Context* ctx);
bool WindowIsMaximised(const Context* ctx);
bool WindowIsMinimised(const Context* ctx);
void WindowExecJS(const Context* ctx, std::string script);

// The context's build type (empty without a context), "linux" and the build's
// architecture; no frontend call.
EnvironmentInfo Environment(const Context* ctx);

}  // namespace zolt::shell::runtime
