#pragma once
// The native launch fallback surface: a small window of its own shown where
// the main window is while the page has not drawn its first frame, so the user
// sees that the program is starting, and, at the last stage, a way out (the
// exit handler) and where the logs are.
//
//   launchfallback::GtkSurface surface;
//   surface.SetExitHandler([&] { app.Quit(); });
//   surface.SetLogHint(agent_dir / "logs");
//   if (auto shown = surface.Present(1, bounds); !shown) ...  // ErrNotAvailable without a display
//   surface.Advance(2);   // now offers the exit route
//   surface.Dismiss();
//
// Thread-safety: every operation from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backend/contract/errors/error.h"
#include "backend/contract/errors/result.h"

namespace zolt::launchfallback {

// "native launch fallback surface is not available on this platform": there is
// no display to show a surface on. Compare by identity (errors::Is).
extern const Error ErrNotAvailable;

// 0: a reported paint failed its check; 1: a primed window was released
// without a paint; 2: a window that never primed was released, or the wait
// ran out. Stages only move forward.
using Stage = int;
// Only the last stage offers the exit route.
inline bool ShowsExit(Stage stage) { return stage == 2; }

// Where the main window is on the screen, in pixels.
struct Bounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class Surface {
 public:
  virtual ~Surface() = default;
  // With a surface up: Advance(stage), no error. Otherwise shows a new one at
  // `bounds` and blocks until it exists or failed; at stage 2 it takes the
  // keyboard focus.
  virtual Result<void> Present(Stage stage, Bounds bounds) = 0;
  // Moves a surface that is up to a later `stage` (an earlier or equal one
  // changes nothing); stage 2 also takes the keyboard focus.
  virtual void Advance(Stage stage) = 0;
  // Closes the surface when one is up; from then on it is not Visible.
  virtual void Dismiss() = 0;
  // At stage 2, keeps trying for a short while, on a task of its own, to give
  // the surface the keyboard focus, until it holds it or the surface changed.
  virtual void Focus() = 0;
  // A surface is up.
  virtual bool Visible() = 0;
};

// The surface as a GTK 3 window on the X display named by DISPLAY; without
// one (DISPLAY unset or empty), Present fails with ErrNotAvailable. Each
// surface runs GTK on a task of its own ("launch-fallback-surface"); one such
// task at a time in the process.
class GtkSurface final : public Surface {
 public:
  GtkSurface();
  // Closes a surface that is still up.
  ~GtkSurface() override;
  GtkSurface(const GtkSurface&) = delete;
  GtkSurface& operator=(const GtkSurface&) = delete;

  // What the exit route runs (on a task of its own, "launch-fallback-exit").
  void SetExitHandler(std::function<void()> handler);
  // The logs folder the last stage names.
  void SetLogHint(std::filesystem::path logs_dir);

  // Errors: ErrNotAvailable; "launch fallback surface: cannot open display <name>".
  Result<void> Present(Stage stage, Bounds bounds) override;
  void Advance(Stage stage) override;
  void Dismiss() override;
  void Focus() override;
  bool Visible() override;

  // Presses the exit route's button as a user would; nothing below stage 2.
  void PressExitForTest();

  struct State;

 private:
  std::shared_ptr<State> state_;  // Shared with the GTK task and its callbacks.
};

}  // namespace zolt::launchfallback
