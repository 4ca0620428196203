#pragma once
// The main window's shell modes: the full app ("full"), a compact window
// ("compact"), the one-line quick-input bar ("spotlight") and two panels
// pinned to the top right of the screen, for signing in ("login-overlay") and
// for co-work ("vuruva-overlay"). The page asks for a mode by name; any other
// name is the full app. The first move to a small mode saves the full-app
// frame (position, size, maximised, full screen); moves between small modes
// keep it; the return to the full app restores and clears it.
//
//   std::shared_ptr<ShellModes> modes = ShellModes::New({.shell = use_shell});
//   modes->Listen(on);                        // "zolt:shell-apply", "-mode-request", "-resize"
//   modes->ApplyWithIntent("compact", false);
//   modes->BeginShutdown();                   // from the visual shutdown on, nothing more
//
// Every operation reaches the window through `Options::shell` and does nothing
// while that gives no context (before the start-up hook, after the shell let
// go). From BeginShutdown on no mode is applied, no resize honoured, no mode
// request answered, and pending raises end without raising.
//
// Thread-safety: any thread but the UI loop's. Mode changes and resizes run
// one at a time (the transition lock); the current mode and the shutdown flag
// are read together under the geometry lock, which is held only across the
// decision whether to apply, never across the window changes. Lock order:
// transition, then geometry.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/appwiring/shellmodes/window_service.h"
#include "shell/runtime/runtime.h"

namespace zolt::shellmodes {

inline constexpr std::string_view kFull = "full";
inline constexpr std::string_view kCompact = "compact";
inline constexpr std::string_view kSpotlight = "spotlight";
inline constexpr std::string_view kLoginOverlay = "login-overlay";
inline constexpr std::string_view kVuruvaOverlay = "vuruva-overlay";

// The current mode and whether the shell is shutting down, read together.
struct Snapshot {
  std::string mode;
  bool shutting_down = false;
};

struct Options {
  // The shell's context for one use; null while there is none. The use is
  // held for the length of one operation.
  std::function<std::shared_ptr<const shell::runtime::Context>()> shell;
  // Shortened by tests.
  Settle settle{};
  std::chrono::milliseconds raise_delay{120};
  std::chrono::milliseconds morph_tick{16};
};

// A page-event listener; receives the event's argument list.
using Handler = std::function<void(const nlohmann::json& args)>;

class ShellModes : public std::enable_shared_from_this<ShellModes> {
 public:
  // Starts in "full" without a saved frame.
  static std::shared_ptr<ShellModes> New(Options options);
  ShellModes(const ShellModes&) = delete;
  ShellModes& operator=(const ShellModes&) = delete;

  // Applies `mode` unless it is current (an overlay whose window lost its
  // size is applied again), or `force` says to. A mode that is not applied
  // only has the page's edge resizing set for it. True when the window was
  // changed; false without a context or once shutting down.
  bool Apply(std::string_view mode, bool force);
  // Apply, then, when the window was changed, logs its native state as
  // "shell:<mode>".
  void ApplyWithIntent(std::string_view mode, bool force);
  Snapshot ModeSnapshot() const;

  // "zolt:shell-resize": in a small mode, gives the window the size of the
  // first two arguments (numbers, fractions cut toward zero, both above 0 and
  // within the int range); the spotlight bar is then held at exactly that
  // size. Anything else is ignored.
  void Resize(const nlohmann::json& args);

  // Puts the window on top now and, after the raise delay, brings it to the
  // front unless a newer raise or the shutdown came in between or the
  // co-work overlay is up; only the sign-in overlay then stays on top.
  void RaiseOnce();

  // One line "window: native state" with `at` = `label` and the window's
  // native state.
  void LogWindowState(std::string_view label) const;

  // The visual shutdown: nothing is applied, resized or answered from now on
  // and pending raises are stale.
  void BeginShutdown();

  // Registers the page's three events through `on` (which contains panics).
  void Listen(const std::function<void(std::string name, Handler handler)>& on);

 private:
  struct SavedFrame {
    bool saved = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximised = false;
    bool fullscreen = false;
  };

  explicit ShellModes(Options options) : options_(std::move(options)) {}
  std::shared_ptr<const shell::runtime::Context> Shell() const;
  void ApplyFull(const shell::runtime::Context& ctx, const std::string& previous, bool was_fullscreen);
  void ApplySmall(const shell::runtime::Context& ctx, std::string_view mode, bool was_fullscreen);
  std::optional<shell::runtime::Position> ComputeTopRight(const shell::runtime::Context& ctx, int width,
                                                          int right_margin, int top_margin) const;
  void PositionTopRight(const shell::runtime::Context& ctx, int width, int right_margin, int top_margin) const;
  void AnimateMorph(const shell::runtime::Context& ctx, int x, int y, int width, int height) const;
  void FinishRaise(std::uint64_t generation);
  void AnswerModeRequest() const;

  const Options options_;
  std::mutex transition_mu_;   // Held across a whole mode change or resize.
  SavedFrame saved_;           // Guarded by transition_mu_.
  mutable std::mutex geometry_mu_;
  std::string mode_{kFull};     // Guarded by geometry_mu_.
  bool shutting_down_ = false;  // Guarded by geometry_mu_.
  std::atomic<std::uint64_t> raise_generation_{0};
};

}  // namespace zolt::shellmodes
